/*
 * Drives the profiler pages in process: requests are built by hand, run through Serve on a private
 * io_context and the finished replies checked, with no socket involved. Everything on a context
 * runs on the test's own thread inside ctx.run(), so the order of spawns and the lengths of the
 * sleeps decide what overlaps a running profile or trace. Seconds parsing, the profile slot and
 * the UTF-8 repair are also called directly.
 */
#include "tessel/pprofUtil/pprofUtil.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tessel/pprofUtil/pages.h"
#include "tessel/pprofUtil/trace.h"

// Kept out of line and unexported so the symbol page must read the executable's own table.
__attribute__((noinline)) int PprofSymbolProbe(int x) {
    // The empty asm counts as a side effect, so the compiler can't drop or merge calls to the
    // function even though its result depends on x alone.
    asm volatile("");
    return static_cast<int>(static_cast<unsigned>(x) * 3u + 1u);  // wraps: the burner feeds it anything
}

namespace pprofUtil {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The 11 is HTTP/1.1 in Beast's notation. prepare_payload comes after the body is set because it
// derives Content-Length from it.
Request MakeRequest(http::verb verb, std::string target, std::string body = "") {
    Request req{verb, target, 11};
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
}
Request Get(std::string target) { return MakeRequest(http::verb::get, std::move(target)); }

// Serve keeps a reference to the request, not a copy, so req must outlive ctx.run(). Nothing is
// answered until the context runs.
std::future<Response> Spawn(asio::io_context& ctx, const Request& req) {
    return asio::co_spawn(ctx, Serve(req), asio::use_future);
}

// run() returns once the coroutine has finished and no work is left, so get() finds the result
// ready; an exception thrown in Serve comes out of get(). A temporary request is fine here, as it
// lives until the full call expression ends.
Response ServeNow(const Request& req) {
    asio::io_context ctx;
    auto res = Spawn(ctx, req);
    ctx.run();
    return res.get();
}

std::string ContentType(const Response& res) { return std::string(res[http::field::content_type]); }

// Suspends the coroutine rather than blocking the thread, so the other coroutines on the same
// context go on during the wait.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(PprofPages, IndexLinksEveryProfileAndUnknownNamesAre404) {
    const Response index = ServeNow(Get("/debug/pprof/"));
    EXPECT_EQ(index.result(), http::status::ok);
    EXPECT_EQ(ContentType(index), "text/html; charset=utf-8");
    // The closing quote is left out of the search text because the trace link carries a query:
    // href="trace?seconds=1".
    for (const char* name : {"cmdline", "heap", "profile", "symbol", "trace"})
        EXPECT_NE(index.body().find(std::string("<a href=\"") + name), std::string::npos) << name;

    const Response bare = ServeNow(Get("/debug/pprof"));
    EXPECT_EQ(bare.result(), http::status::moved_permanently);
    EXPECT_EQ(bare[http::field::location], "/debug/pprof/");

    // "/debug/pprofile" shares the root's letters but not its slash, and "heap/x" shows that names
    // are compared whole, not by prefix.
    for (const char* target : {"/debug/pprof/goroutine", "/debug/pprof/heap/x", "/debug/pprofile", "/other"}) {
        const Response res = ServeNow(Get(target));
        EXPECT_EQ(res.result(), http::status::not_found) << target;
        EXPECT_EQ(res.body(), "Unknown profile\n") << target;
    }
}

// The expected body has a NUL between arguments and none after the last: "prog", "-x" gives
// "prog\0-x".
TEST(PprofPages, CmdlineIsArgumentsSeparatedByNul) {
    std::string expected;
    for (const std::string& arg : ::testing::internal::GetArgvs()) {
        if (!expected.empty()) expected += '\0';
        expected += arg;
    }
    const Response res = ServeNow(Get("/debug/pprof/cmdline"));
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), expected);
}

TEST(PprofPages, SymbolAnswersThePprofRemoteProtocol) {
    // Without a query there are no addresses to look up, so just the header line comes back.
    EXPECT_EQ(ServeNow(Get("/debug/pprof/symbol")).body(), "num_symbols: 1\n");

    char probe[64], libc[64];
    // Inside the function, as return addresses in a profile are.
    std::snprintf(probe, sizeof probe, "%#jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&PprofSymbolProbe) + 1));
    // "%#jx" is the format ServeSymbol prints with, so the text sent can be compared directly with
    // the text that comes back.
    std::snprintf(libc, sizeof libc, "%#jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&::getpid)));
    const std::string known = std::string("num_symbols: 1\n") + probe + " PprofSymbolProbe(int)\n";
    // libc names the address under one of its aliases (getpid, __getpid).
    const auto expectAnswer = [&](const Response& res) {
        EXPECT_EQ(res.result(), http::status::ok);
        // ASSERT leaves the lambda here, which also keeps the substr below from throwing on a body
        // shorter than the expected start.
        ASSERT_TRUE(res.body().starts_with(known)) << res.body();
        const std::string rest = res.body().substr(known.size());
        EXPECT_TRUE(rest.starts_with(std::string(libc) + " ") && rest.ends_with("getpid\n")) << rest;
        // One line left means that 0x1, which lies in no loaded object, and "junk", which parses
        // to 0, were skipped without ending the loop: four words go in, two names come out.
        EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
    };
    expectAnswer(ServeNow(MakeRequest(http::verb::post, "/debug/pprof/symbol", std::string(probe) + "+0x1+junk+" + libc)));
    // Go's handler also takes the addresses from the query of a GET.
    expectAnswer(ServeNow(Get(std::string("/debug/pprof/symbol?") + probe + "+" + libc)));
}

// An absent or empty value gives the default and too large a value gives the cap, even when it
// overflows the integer type; zero, negative, fractional and non-numeric values are errors.
TEST(PprofPages, ProfileSecondsAreValidatedAndCapped) {
    struct Case {
        const char* target;
        std::optional<int> seconds;
    };
    const Case cases[] = {
        {"/debug/pprof/profile", 30},
        {"/debug/pprof/profile?seconds=", 30},
        {"/debug/pprof/profile?debug=1&seconds=5", 5},
        {"/debug/pprof/profile?seconds=120", 120},
        {"/debug/pprof/profile?seconds=121", 120},
        {"/debug/pprof/profile?seconds=99999999999999999999", 120},
        {"/debug/pprof/profile?seconds=0", std::nullopt},
        {"/debug/pprof/profile?seconds=-1", std::nullopt},
        {"/debug/pprof/profile?seconds=-99999999999999999999", std::nullopt},
        {"/debug/pprof/profile?seconds=1.5", std::nullopt},
        {"/debug/pprof/profile?seconds=abc", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto seconds = ProfileSeconds(c.target, 30, kMaxProfileSeconds);
        ASSERT_EQ(seconds.Ok(), c.seconds.has_value()) << c.target << ": " << seconds.Err().Text();
        if (c.seconds) {
            EXPECT_EQ(seconds.Value(), *c.seconds) << c.target;
        } else {
            EXPECT_EQ(seconds.Err().Kind(), errorUtil::ErrorKind::Invalid) << c.target;
            EXPECT_FALSE(seconds.Err().Text().empty()) << c.target;
        }
    }
    // Checks through Serve that both timed pages turn the Invalid error into a 400 and pass its
    // text on.
    for (const char* target : {"/debug/pprof/profile?seconds=abc", "/debug/pprof/trace?seconds=0"}) {
        const Response res = ServeNow(Get(target));
        EXPECT_EQ(res.result(), http::status::bad_request) << target;
        EXPECT_NE(res.body().find("invalid seconds"), std::string::npos) << res.body();
    }
}

// Burns CPU on the io thread so the profile has samples to show.
asio::awaitable<void> BurnCpu(std::chrono::milliseconds d) {
    // The pause lets the profile start before the thread is kept busy. The burn then blocks the io
    // thread, so 100 ms plus the burn time has to stay below the profile's duration for the
    // samples to fall within it.
    co_await Sleep(std::chrono::milliseconds(100));
    const auto until = std::chrono::steady_clock::now() + d;
    // volatile forces each load and store, so the loop's work can't be optimized away.
    volatile uint64_t sink = 0;
    while (std::chrono::steady_clock::now() < until) sink = sink + PprofSymbolProbe(static_cast<int>(sink));
}

// The profile is spawned first, takes the slot and suspends on its timer; the trace then starts on
// the same thread, finds the slot taken and is refused at once. Swapping the two spawns would make
// the profile the refused one. Both requests are named locals because the coroutines refer to them
// until run() returns.
TEST(PprofPages, CpuProfileIsGperftoolsFormatAndOneAtATime) {
    asio::io_context ctx;
    const Request profileReq = Get("/debug/pprof/profile?seconds=1");
    const Request traceReq = Get("/debug/pprof/trace?seconds=1");
    auto profile = Spawn(ctx, profileReq);
    auto second = Spawn(ctx, traceReq);  // starts while the profile waits
    asio::co_spawn(ctx, BurnCpu(std::chrono::milliseconds(500)), asio::detached);
    ctx.run();

    const Response busy = second.get();
    EXPECT_EQ(busy.result(), http::status::internal_server_error);
    EXPECT_EQ(busy.body(), "a profile is already being collected\n");

    const Response res = profile.get();
    ASSERT_EQ(res.result(), http::status::ok) << res.body();
    EXPECT_EQ(ContentType(res), "application/octet-stream");
    // Legacy CPU profile: header words 0, 3, 0, period (µs), 0; records count, depth, pcs;
    // the trailer 0, 1, 0; then the text of /proc/self/maps.
    const std::string& body = res.body();
    ASSERT_GE(body.size(), 5 * sizeof(uintptr_t));
    // The division drops the odd bytes at the end, which belong to the maps text. Copying into a
    // vector gives properly aligned words, which a cast of the string's buffer would not promise.
    std::vector<uintptr_t> words(body.size() / sizeof(uintptr_t));
    std::memcpy(words.data(), body.data(), words.size() * sizeof(uintptr_t));
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 0u);
    EXPECT_GT(words[3], 0u);
    EXPECT_EQ(words[4], 0u);
    uint64_t samples = 0;
    size_t i = 5;
    // Each record takes 2 + depth words. With count 2 and depth 3 at i = 5, samples grows by 2 and
    // i moves to 10. The bound keeps all three words of the trailer test inside the vector.
    while (i + 2 < words.size() && !(words[i] == 0 && words[i + 1] == 1 && words[i + 2] == 0)) {
        samples += words[i];
        i += 2 + words[i + 1];
    }
    // Tells a loop that stopped at the trailer from one that ran out of words.
    ASSERT_LT(i + 2, words.size()) << "no end-of-profile record";
    EXPECT_GT(samples, 0u);
    // The search starts right after the trailer's three words, so bytes of the binary records
    // can't match. "r-xp" is how the maps text marks a private executable mapping.
    EXPECT_NE(body.find("r-xp", (i + 3) * sizeof(uintptr_t)), std::string::npos) << "no memory map trailer";

    // Finished profiles free the slot.
    EXPECT_TRUE(ProfileSlot::TryAcquire().has_value());
}

// The kernel's thread id, a plain number that can be compared with the "tid" in the JSON, unlike
// std::thread::id.
int64_t ThisThreadId() { return ::syscall(SYS_gettid); }

// Four spans are made but two are reported. "early" was constructed while no trace ran, so it
// stays inactive and records nothing although it ends during the trace; "after" is constructed
// once the trace is over. "request" and "worker" both begin and end within it.
TEST(PprofPages, TraceHoldsTheSpansMadeDuringItAsChromeJson) {
    asio::io_context ctx;
    // Held by pointer so that it can be ended in the middle of the trace with reset().
    auto early = std::make_unique<Span>("early", "began before the trace");
    const Request traceReq = Get("/debug/pprof/trace?seconds=1");
    auto trace = Spawn(ctx, traceReq);
    int64_t otherThread = 0;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await Sleep(std::chrono::milliseconds(100));
            early.reset();
            {
                // The quote needs JSON escaping and the byte 0xFF can't occur in UTF-8, so this
                // detail tests both repairs at once.
                Span span("request", "/a\"b\xff");
                co_await Sleep(std::chrono::milliseconds(50));
            }
            std::thread([&] {
                Span span("worker", "");
                // Written before join() returns, so reading it after ctx.run() is no data race.
                otherThread = ThisThreadId();
            }).join();
        },
        asio::detached);
    ctx.run();
    { Span after("after", "the trace has ended"); }

    const Response res = trace.get();
    ASSERT_EQ(res.result(), http::status::ok) << res.body();
    EXPECT_EQ(ContentType(res), "application/json");
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(res.body().c_str()).HasParseError()) << res.body();
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("traceEvents") && doc["traceEvents"].IsArray()) << res.body();
    const auto& events = doc["traceEvents"].GetArray();
    ASSERT_EQ(events.Size(), 2u) << res.body();

    const auto& request = events[0];
    EXPECT_STREQ(request["name"].GetString(), "request");
    EXPECT_STREQ(request["ph"].GetString(), "X");
    EXPECT_STREQ(request["args"]["detail"].GetString(), "/a\"b\xEF\xBF\xBD");
    // Times are in microseconds from the start of the trace: the 100 ms sleep gives ts of at least
    // 100000, the 50 ms one a dur of at least 50000, and their sum must stay within the one second
    // traced.
    EXPECT_GE(request["ts"].GetInt64(), 100000);
    EXPECT_GE(request["dur"].GetInt64(), 50000);
    EXPECT_LE(request["ts"].GetInt64() + request["dur"].GetInt64(), 1000000);
    EXPECT_EQ(request["pid"].GetInt64(), ::getpid());
    // The coroutine resumes on the thread that called ctx.run(), which is this one.
    EXPECT_EQ(request["tid"].GetInt64(), ThisThreadId());

    EXPECT_STREQ(events[1]["name"].GetString(), "worker");
    EXPECT_EQ(events[1]["tid"].GetInt64(), otherThread);
}

// Valid sequences of two, three and four bytes pass unchanged. Each byte of a bad sequence becomes
// its own U+FFFD (EF BF BD), so the four bytes above the Unicode range give four of them, and the
// "!" after them survives.
TEST(PprofPages, ValidUtf8ReplacesEachBadByte) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"plain /x?y=1", "plain /x?y=1"},
        {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
        {"a\xC3", "a\xEF\xBF\xBD"},                             // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},  // above U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pprofUtil
