// The heap page depends on the allocator the process starts with, so each case runs
// this test binary again with its own environment and reads what the page answered.
#include <unistd.h>

#include <utility>  // before Asio

#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tessel/pprofUtil/pprofUtil.h"

namespace pprofUtil {
namespace {

namespace http = boost::beast::http;

constexpr const char* kChildVar = "PPROF_HEAP_CHILD";

// Child side: prints the status and the first line of the heap page.
TEST(PprofHeapChild, Report) {
    if (!std::getenv(kChildVar)) GTEST_SKIP() << "runs only as the child of PprofHeap tests";
    Init();
    auto live = std::make_unique<std::array<char, 4 << 20>>();  // something to find in the sample
    live->fill(1);
    http::request<http::string_body> req{http::verb::get, "/debug/pprof/heap", 11};
    boost::asio::io_context ctx;
    auto res = boost::asio::co_spawn(ctx, Serve(req), boost::asio::use_future);
    ctx.run();
    const auto reply = res.get();
    std::printf("STATUS %d\n%s\n", reply.result_int(), reply.body().substr(0, reply.body().find('\n')).c_str());
    std::fflush(stdout);
}

std::string RunChild(const std::string& env) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "readlink failed";
    self[n] = '\0';
    const std::string command = "env -u TCMALLOC_SAMPLE_PARAMETER -u LD_PRELOAD " + env + " " + kChildVar + "=1 '" +
                                self + "' --gtest_filter=PprofHeapChild.Report 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    char buf[4096];
    while (const size_t got = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, got);
    ::pclose(pipe);
    return out;
}

TEST(PprofHeap, AnswersWithTheSampleOrSaysHowToGetOne) {
    struct Case {
        const char* env;
        const char* expected;
    };
    const Case cases[] = {
        {"LD_PRELOAD=libtcmalloc.so.4 TCMALLOC_SAMPLE_PARAMETER=65536", "STATUS 200\nheap profile:"},
        {"LD_PRELOAD=libtcmalloc.so.4", "STATUS 501\nheap sampling is off: start the process with the environment "
                                        "variable TCMALLOC_SAMPLE_PARAMETER"},
        {"", "STATUS 501\nheap profile unavailable: this process does not allocate with tcmalloc"},
    };
    std::vector<std::string> outs;
    for (const Case& c : cases) {
        outs.push_back(RunChild(c.env));
        EXPECT_NE(outs.back().find(c.expected), std::string::npos) << c.env << "\n" << outs.back();
    }
    // The sampled case names its period and holds at least one sample.
    const std::string& sampled = outs[0];
    EXPECT_NE(sampled.find("@ heap_v2/65536"), std::string::npos) << sampled;
    EXPECT_EQ(sampled.find("heap profile:      0:"), std::string::npos) << sampled;
}

}  // namespace
}  // namespace pprofUtil
