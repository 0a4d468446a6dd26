/*
 * Sends lines through the facade and checks which operation, format and argument count reach the
 * shared RecordingSink. That sink stays registered between tests, so a test calls Take first to
 * drop what earlier ones left.
 */
#include "tessel/logUtil/logUtil.h"

#include <gtest/gtest.h>

#include "tessel/logUtil/recordingSink_test.h"

namespace logUtil::testing {
namespace {

TEST(LogUtil, LevelTextForms) {
    EXPECT_EQ(String(LogType::Info), "Info");
    EXPECT_EQ(String(LogType::Warn), "Warn");
    EXPECT_EQ(String(LogType::Debug), "Debug");
    EXPECT_EQ(String(LogType::Error), "Error");
    EXPECT_EQ(String(LogType::Fatal), "Fatal");
    // The enum has int as its fixed underlying type, so casting 7 is well defined although no
    // enumerator has that value.
    EXPECT_EQ(String(LogType(7)), "LogTypeDefault");
}

TEST(LogUtil, LogPicksTheSinkOperationOfTheLevel) {
    auto& sink = RecordingSink::Get();
    sink.Take();
    for (int lv : {0, 1, 2, 3, 4, 7, -1}) Log("m%d", LogType(lv));
    NormalLog("n", LogType::Error);
    FatalLog("x=%d", 5);  // goes on: fatal only selects the sink operation
    auto calls = sink.Take();
    // Of the seven levels logged, 7 and -1 reach no sink; the other five plus NormalLog and
    // FatalLog make seven calls.
    ASSERT_EQ(calls.size(), 7u);
    const char* ops[] = {"Info", "Warn", "Debug", "Error", "Fatal"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(calls[size_t(i)].op, ops[i]);
        EXPECT_EQ(calls[size_t(i)].format, "m%d");
        EXPECT_EQ(calls[size_t(i)].args, 0u);
    }
    EXPECT_EQ(calls[5].op, "Error");
    EXPECT_EQ(calls[6].op, "Fatal");
    EXPECT_EQ(calls[6].format, "x=%d");
    EXPECT_EQ(calls[6].args, 1u);
}

int reportLine = 0;
// noinline makes this function the skip = 1 frame and the test body skip = 2.
__attribute__((noinline)) void reportFrom(const anyUtil::Any& r, const std::vector<std::string>& args) {
    // Must stay directly above the LogUnknownError call, whose line number it computes.
    reportLine = __LINE__ + 1;
    LogUnknownError(r, args);
    asm volatile("");  // keeps the call from becoming a tail call
}

TEST(LogUtil, UnknownErrorReportsTheFaultAndTheCallingFrames) {
    auto& sink = RecordingSink::Get();
    sink.Take();
    // The call and __LINE__ share a line so that line matches the second frame.
    reportFrom(anyUtil::Any("boom"), {});  int line = __LINE__;
    reportFrom(anyUtil::Any(42), {"a", "b"});
    auto calls = sink.Take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "Error");
    EXPECT_EQ(calls[0].args, 0u);
    const std::string& text = calls[0].format;
    // The full source path as the debug information names it (cleaned).
    size_t from = text.find("file = ") + 7;
    // The absolute path depends on the build, so it is read from the report and only its start and
    // end are checked.
    const std::string file = text.substr(from, text.find(", line") - from);
    EXPECT_EQ(file.front(), '/');
    EXPECT_TRUE(file.ends_with("/tessel/logUtil/logUtil_test.cpp")) << file;
    const std::string want = "通过recover捕捉到的未处理异常：boom \n"
                             "skip = 1, file = " + file + ", line = " + std::to_string(reportLine) + " \n\n"
                             "skip = 2, file = " + file + ", line = " + std::to_string(line) + " \n\n";
    // Only the beginning is compared, because the frames beyond the test body belong to the test
    // framework.
    EXPECT_EQ(text.substr(0, want.size()), want) << text;
    // LogUnknownError asks for 10 frames, so numbering must not reach 11.
    EXPECT_EQ(text.find("skip = 11"), std::string::npos);

    const std::string& withArgs = calls[1].format;
    const std::string head = "通过recover捕捉到的未处理异常：42 \n附加信息：a-b\nskip = 1, file = /";
    EXPECT_EQ(withArgs.substr(0, head.size()), head) << withArgs;
}

}  // namespace
}  // namespace logUtil::testing
