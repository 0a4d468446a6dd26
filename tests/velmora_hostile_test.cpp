// velmora against a hostile client: request framing, refusal before the body, log lines that
// carry outside text, deep nesting, and running out of file descriptors.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <regex>
#include <thread>
#include <vector>

#include "tests/webSupport/webSupport.h"

namespace {

using namespace webSupport;

const char* kDb = "velmora_e2e_web";

std::string Yaml(int port, bool debug, const std::string& extra = "") {
    return "  debug: " + std::string(debug ? "true" : "false") + "\n  web_server_address: \"127.0.0.1:" +
           std::to_string(port) + "\"\n" + extra + "  db_config:\n    admin_db:\n      connection_string: \"" +
           Dsn(kDb) + "\"\n    redis_config:\n      connection_string: \"" + RedisAddr() + "\"\n";
}

const char* kAdmitted = "  admitted_ips: [\"127.0.0.1\"]\n";

struct Server {
    explicit Server(bool debug, const std::string& extra = kAdmitted, std::optional<rlimit> nofile = std::nullopt)
        : port(FreePort()), program(VELMORA_TEST_SERVER_BIN, Yaml(port, debug, extra), nullptr, nofile) {
        EnsureDatabase(kDb);
        ready = WaitPort(port);
    }
    std::string Token(const std::string& account, int id) {
        auto r = Conn(port).Do("POST", "/TestApi/Login", "[\"" + account + "\"," + std::to_string(id) + "]");
        auto p = r.body.find("\"Token\":\"");
        return p == std::string::npos ? "" : r.body.substr(p + 9, r.body.find('"', p + 9) - p - 9);
    }
    int port;
    Program program;
    bool ready = false;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}


// A body whose end only "chunked" or Content-Length can mark is refused with 400 and the
// connection closed: the bytes after the head (here a whole second request) are never served.
TEST(VelmoraHostile, FramingThatLeavesTheBodyUnboundedIsRefused) {
    Server s(false);
    ASSERT_TRUE(s.ready) << s.program.LogText();
    const std::string smuggled = "POST /TestApi/Login HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\n\r\n[\"x\",5]";
    struct Case { const char* name; std::string fields; };
    const Case refused[] = {
        {"gzip", "Transfer-Encoding: gzip\r\n"},
        {"identity", "Transfer-Encoding: identity\r\n"},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n"},
        {"coding before chunked", "Transfer-Encoding: gzip, chunked\r\n"},
        {"xchunked", "Transfer-Encoding: xchunked\r\n"},
        {"empty", "Transfer-Encoding: \r\n"},
        {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
        {"with Content-Length after", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"},
        {"with Content-Length before", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"},
        {"gzip with Content-Length", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n"},
    };
    for (const auto& k : refused) {
        Conn c(s.port);
        c.Send("POST /TestApi/Login HTTP/1.1\r\nHost: a\r\n" + k.fields + "\r\n" + smuggled);
        auto r = c.Read();
        ASSERT_TRUE(r.Ok()) << k.name;
        EXPECT_EQ(r.status, 400) << k.name;
        EXPECT_EQ(r.Header("connection"), "close") << k.name;
        EXPECT_TRUE(c.Closed()) << k.name << ": a second answer came";
    }
    EXPECT_EQ(s.program.LogText().find("Token"), std::string::npos);

    // What passes today still passes: chunked in any case and with spaces, and Content-Length.
    const std::string chunkedBody = "7\r\n[\"x\",5]\r\n0\r\n\r\n";
    for (const char* te : {"chunked", "Chunked", "CHUNKED ", " chunked"}) {
        Conn c(s.port);
        c.Send(std::string("POST /TestApi/Login HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ") + te + "\r\n\r\n" +
               chunkedBody + smuggled);
        auto first = c.Read();
        ASSERT_TRUE(first.Ok()) << te;
        EXPECT_NE(first.body.find("\"Token\""), std::string::npos) << te << ": " << first.body;
        auto second = c.Read();  // kept alive: the next request on the connection is served
        ASSERT_TRUE(second.Ok()) << te;
        EXPECT_NE(second.body.find("\"Token\""), std::string::npos) << te;
    }
}

// 300 connections from an address that is not admitted, each declaring and sending a 1 MiB body:
// refused on the head, the bodies are never buffered, and memory falls back once they close.
TEST(VelmoraHostile, RefusedCallersBodiesAreNeverBuffered) {
    Server s(false, "");  // nothing admitted
    ASSERT_TRUE(s.ready) << s.program.LogText();
    {
        Conn warm(s.port);
        EXPECT_EQ(warm.Do("POST", "/TestApi/Login", "[\"a\",1]").body,
                  "{\"Code\":-11,\"Status\":0,\"Message\":\"IPForbid\",\"Value\":null}");
    }
    std::this_thread::sleep_for(500ms);
    long idle = s.program.RssKiB();

    constexpr int kConns = 300;
    constexpr size_t kBody = 1 << 20;
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<size_t> sent(kConns, 0);
    const std::string head = "POST /TestApi/Login HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < kConns; ++i) {
        conns.push_back(std::make_unique<Conn>(s.port));
        ASSERT_TRUE(conns.back()->Connected());
        conns.back()->Send(head);
    }
    // Each body but its last byte, as far as the server takes them (for up to 10 s): a server that
    // buffered bodies would now hold nearly 1 MiB per connection, waiting for that byte.
    long peak = 0;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        bool progress = false, pending = false;
        for (int i = 0; i < kConns; ++i) {
            size_t& done = sent[size_t(i)];
            if (done >= kBody - 1) continue;
            pending = true;
            ssize_t n = ::send(conns[size_t(i)]->Fd(), chunk.data(), std::min(chunk.size(), kBody - 1 - done),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                done += size_t(n);
                progress = true;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                done = kBody;  // closed by the server
            }
        }
        peak = std::max(peak, s.program.RssKiB());
        if (!pending) break;
        if (!progress) std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);
    peak = std::max(peak, s.program.RssKiB());
    int refused = 0;
    for (auto& c : conns) {
        auto r = c->Read(5s);
        if (r.Ok() && r.body.find("IPForbid") != std::string::npos && r.Header("connection") == "close") ++refused;
        peak = std::max(peak, s.program.RssKiB());
    }
    EXPECT_EQ(refused, kConns);
    EXPECT_LT(peak, 200 * 1024) << "idle " << idle << " KiB";
    ::testing::Test::RecordProperty("idle_rss_kib", int(idle));
    ::testing::Test::RecordProperty("peak_rss_kib", int(peak));
    conns.clear();
    // Back near idle within seconds of the connections closing.
    EXPECT_TRUE(WaitFor(5s, [&] { return s.program.RssKiB() < idle + 16 * 1024; }))
        << "idle " << idle << " KiB, peak " << peak << " KiB, now " << s.program.RssKiB() << " KiB";
    // Same refusal line as before, once per caller: written or folded into a count.
    EXPECT_TRUE(WaitFor(3s, [&] { return TallyOf(s.program.LogFilesText(), "请求的IP：127.0.0.1无效").Total() >= kConns; }))
        << TallyOf(s.program.LogFilesText(), "请求的IP：127.0.0.1无效").Total();
}

// Outside text in a log line is data: escaped, cut at 4 KiB, and one cause repeating folds.
TEST(VelmoraHostile, LogLinesCarryOutsideTextEscapedCutAndFolded) {
    Server s(false);
    ASSERT_TRUE(s.ready) << s.program.LogText();
    Conn c(s.port);
    // Whoami is not exempt: its body is written in the decode-error line.
    const std::string forged = std::string("x\n2026-12-15 00:00:00---->\nforged entry\r\x01") + '\0' + "y";
    c.Do("POST", "/TestApi/Whoami", forged);
    ASSERT_TRUE(s.program.WaitLog("forged entry"));
    std::string logs = s.program.LogFilesText();
    EXPECT_NE(logs.find("用[]interface{}反序列化x\\n2026-12-15 00:00:00---->\\nforged entry\\r\\x01\\x00y出错"),
              std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("\n2026-12-15 00:00:00---->"), std::string::npos);
    EXPECT_EQ(logs.find('\0'), std::string::npos);

    // A 1 MiB bad body: 4 KiB of it and its length.
    std::string big = "[" + std::string((1 << 20) - 1, 'z');
    c.Do("POST", "/TestApi/Whoami", big);
    ASSERT_TRUE(s.program.WaitLog("…(1048576 bytes)"));
    std::smatch m;
    logs = s.program.LogFilesText();
    ASSERT_TRUE(std::regex_search(logs, m, std::regex("反序列化\\[(z+)…\\(1048576 bytes\\)出错")));
    EXPECT_EQ(m[1].length(), 4095);

    // The same bad body 50 times at once, and once more after a second: the line, the count of the
    // rest once its second is over, and the line again.
    const std::string same = "[1,2";
    for (int i = 0; i < 50; ++i) c.Do("POST", "/TestApi/Whoami", same);
    std::this_thread::sleep_for(1100ms);
    c.Do("POST", "/TestApi/Whoami", same);
    const std::string line = "用[]interface{}反序列化[1,2出错";
    ASSERT_TRUE(WaitFor(5s, [&] { return TallyOf(s.program.LogFilesText(), line).Total() >= 51; }));
    Tally t = TallyOf(s.program.LogFilesText(), line);
    EXPECT_LE(t.lines, 4u);
    EXPECT_EQ(t.Total(), 51u) << s.program.LogFilesText().substr(s.program.LogFilesText().size() > 3000 ? s.program.LogFilesText().size() - 3000 : 0);
}

// Authenticated calls that fail the same way (a wrong parameter count, an unknown operation)
// write one line a second with the count of the rest: the count is written when its second is
// over, or at the orderly stop, even when nothing follows.
TEST(VelmoraHostile, RepeatedBadCallsFoldToALineASecondWithTheirCount) {
    Server s(false);
    ASSERT_TRUE(s.ready) << s.program.LogText();
    const std::string tok = "token: " + s.Token("folder", 4) + "\r\n";
    auto burst = [&](const char* target, const char* body, int n) {
        std::vector<std::thread> threads;
        std::atomic<int> answered{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                Conn c(s.port);
                for (int i = 0; i < n / 4; ++i) {
                    c.Request("POST", target, body, tok);
                    if (c.Read().status == 200) ++answered;
                }
            });
        for (auto& t : threads) t.join();
        return answered.load();
    };
    ASSERT_EQ(burst("/TestApi/Whoami", "[1,2,3]", 10000), 10000);
    const std::string mismatch = "传入的参数数量不符，本地方法TestApi_Whoami的参数数量：";
    // Nothing follows: the count comes when the second is over.
    EXPECT_TRUE(WaitFor(5s, [&] { return TallyOf(s.program.LogFilesText(), mismatch).Total() == 10000; }))
        << TallyOf(s.program.LogFilesText(), mismatch).Total();
    const std::string logs = s.program.LogFilesText();
    EXPECT_LT(Count(logs, "\n" + std::string(54, '-') + "\n"), 100u) << "entries in all";

    ASSERT_EQ(burst("/TestApi/Nope", "[]", 300), 300);
    s.program.Signal(SIGTERM);  // at once: the count is still held
    ASSERT_EQ(s.program.WaitExit(10s), 0);
    Tally unknown = TallyOf(s.program.LogFilesText(), "找不到指定的方法：TestApi_Nope");
    EXPECT_LE(unknown.lines, 2u);
    EXPECT_EQ(unknown.Total(), 300u) << s.program.LogFilesText().substr(s.program.LogFilesText().size() - 2000);
}

// A body nested to the decoder's bound, with a valid token, to every operation: each answers and
// the service lives on (the sanitizer build runs this too, where frames are largest).
TEST(VelmoraHostile, DepthAtTheDecodersBoundReachesEveryOperation) {
    Server s(true);  // debug: call traces walk the parameters as well
    ASSERT_TRUE(s.ready) << s.program.LogText();
    std::string tok = "token: " + s.Token("deep", 3) + "\r\n";
    const int depth = 128;  // jsonUtil::kMaxDepth, the outer array included
    std::string inner = std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']');
    const std::string map = std::string(depth - 2, '[') + "{\"k\":1}" + std::string(depth - 2, ']');
    struct Case { const char* target; std::string body; };
    const Case cases[] = {
        {"/TestApi/Whoami", "[" + inner + "]"},
        {"/TestApi/Whoami", "[" + map + "]"},
        {"/TestApi/Conv", "[1,1,1,1,\"\"," + inner + ",[]]"},
        {"/TestApi/Nine", "[" + inner + "]"},
        {"/TestApi/Login", "[" + inner + ",1]"},
        {"/TestApi/Fault", "[" + inner + "]"},
        {"/AdminApi/Get", "[" + inner + "]"},
        {"/AdminApi/Add", "[" + inner + ",\"n\",\"p\",1,\"b\",1,\"e\",\"w\",\"d\"]"},
        {"/AdminApi/Login", "[" + inner + ",\"pw\"]"},
        {"/AdminApi/Nope", "[" + inner + "]"},
    };
    for (const auto& k : cases) {
        Conn c(s.port);
        c.Request("POST", k.target, k.body, tok);
        auto r = c.Read();
        ASSERT_TRUE(r.Ok()) << k.target << ": no answer\n" << s.program.LogText().substr(0, 4000);
        EXPECT_EQ(r.status, 200) << k.target;
    }
    // One level more is refused by the decoder.
    Conn c(s.port);
    auto r = c.Do("POST", "/TestApi/Whoami", "[[" + inner + "]]", tok);
    EXPECT_EQ(r.body, "{\"Code\":-9,\"Status\":0,\"Message\":\"APIDataError\",\"Value\":null}");
    EXPECT_TRUE(Conn(s.port).Connected());
}

// Start-up raises the soft descriptor limit to the hard one; out of descriptors, the accept loop
// pauses and writes one line per interval with a count, and serves again once some are free.
TEST(VelmoraHostile, OutOfFileDescriptors) {
    Server s(false, kAdmitted, rlimit{64, 4096});
    ASSERT_TRUE(s.ready) << s.program.LogText();
    std::string limits = ReadFile("/proc/" + std::to_string(s.program.Pid()) + "/limits");
    EXPECT_TRUE(std::regex_search(limits, std::regex("Max open files +4096 +4096"))) << limits;

    Conn first(s.port);
    first.Do("POST", "/TestApi/Whoami", "[1,");  // opens the error log file before descriptors run out
    ASSERT_TRUE(s.program.WaitLog("反序列化[1,出错"));
    // Lower the running process's soft limit to what it holds now plus a few.
    size_t open = 0;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(s.program.Pid()) + "/fd")) (void)e, ++open;
    rlimit low{rlim_t(open + 4), 4096};
    ASSERT_EQ(::prlimit(s.program.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 20; ++i) conns.push_back(std::make_unique<Conn>(s.port));
    std::this_thread::sleep_for(3s);
    std::string logs = s.program.LogFilesText();
    size_t lines = Count(logs, "http: Accept error: ");
    EXPECT_GE(lines, 1u) << logs;
    EXPECT_LE(lines, 2u) << logs;  // 3 s at one line per 5 s, not ten a second
    EXPECT_NE(logs.find("(out of file descriptors)"), std::string::npos) << logs;

    // Descriptors free again: the waiting connections are served without a 30 s wait.
    conns.clear();
    rlimit back{4096, 4096};
    ASSERT_EQ(::prlimit(s.program.Pid(), RLIMIT_NOFILE, &back, nullptr), 0);
    Conn later(s.port);
    later.Request("GET", "/TestApi/Login");
    auto r = later.Read(3s);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.body, "{\"Code\":-7,\"Status\":0,\"Message\":\"OnlySupportPOST\",\"Value\":null}");
}

}  // namespace
