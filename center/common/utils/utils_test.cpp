#include "center/common/utils/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "center/common/webServer/captureLog_test.h"
#include "tessel/httpUtil/httpUtil.h"

namespace {

int firstLine = 0, lastLine = 0;

__attribute__((noinline)) void serveAndRecover(const httpUtil::Request& r) {
    firstLine = __LINE__;
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        utils::LogReqErrorRecover(r);
    }
    lastLine = __LINE__;
}

// The stack of the fault line names the function that caught the fault, with its source file
// (absolute: the debug information names it relative to the build directory) and a line in it.
TEST(Utils, FaultLineStackNamesTheCatchingFunctionAndItsSourcePosition) {
    utils::Init();
    auto& log = testlog::Capture::Get();
    log.Take();
    httpUtil::RawRequest raw;
    std::string addr = "127.0.0.1:1";
    serveAndRecover(httpUtil::Request(raw, addr));
    auto lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "error");
    const std::string head = "RequestInfo: .err msg:boom  stack:";
    ASSERT_EQ(lines[0].text.substr(0, head.size()), head) << lines[0].text;

    // "N# function" or "N# function at file:line", numbered from 0.
    std::istringstream stack(lines[0].text.substr(head.size()));
    const std::regex frame(R"re((\d+)# (.+?)(?: at (.+):(\d+))?)re");
    std::string text;
    size_t n = 0;
    bool found = false;
    while (std::getline(stack, text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, frame)) << text;
        EXPECT_EQ(m[1].str(), std::to_string(n++));
        if (m[2].str().find("serveAndRecover") == std::string::npos || !m[3].matched) continue;
        found = true;
        const std::string file = m[3].str();
        EXPECT_TRUE(std::filesystem::path(file).is_absolute()) << text;
        EXPECT_EQ(file, std::filesystem::path(file).lexically_normal().string()) << text;
        EXPECT_TRUE(file.ends_with("/center/common/utils/utils_test.cpp")) << text;
        EXPECT_TRUE(std::filesystem::exists(file)) << text;
        int line = std::stoi(m[4].str());
        EXPECT_GT(line, firstLine) << text;
        EXPECT_LE(line, lastLine) << text;
    }
    EXPECT_GT(n, 1u);
    EXPECT_TRUE(found) << lines[0].text;
}

}  // namespace
