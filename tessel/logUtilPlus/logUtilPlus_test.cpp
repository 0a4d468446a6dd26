/*
 * Checks where a log call ends up: at the recording sink, on the console or at both, depending on
 * the debug switch. Each test sets the switch, runs its log calls inside capture, then checks the
 * captured text, the recorded calls or both. Sink and switch outlive a single test, so the fixture
 * empties the one beforehand and turns the other off afterwards.
 */
#include "tessel/logUtilPlus/logUtilPlus.h"

#include <gtest/gtest.h>

#include <regex>

#include "tessel/debugUtil/debugUtil.h"
#include "tessel/logUtil/recordingSink_test.h"

namespace logUtilPlus {
namespace {

using logUtil::testing::RecordingSink;

struct Console {
    std::string out, err;
};

// gtest keeps one capturer per stream, so f must not call capture itself.
template <class F>
Console capture(F f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    Console c;
    c.out = ::testing::internal::GetCapturedStdout();
    c.err = ::testing::internal::GetCapturedStderr();
    return c;
}

class LogFront : public ::testing::Test {
protected:
    void SetUp() override { RecordingSink::Get().Take(); }
    void TearDown() override { debugUtil::SetDebug(false); }
};

TEST_F(LogFront, DebugOffWritesOnlyToTheSinks) {
    debugUtil::SetDebug(false);
    auto c = capture([] {
        ErrorLog("x=%d", 5);
        WarnLog("w");
        InfoLog("i");
    });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    auto calls = RecordingSink::Get().Take();
    // ASSERT, not EXPECT: a wrong count has to end the test before the elements are indexed.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, "Error");
    EXPECT_EQ(calls[0].format, "x=5");  // finished message, no arguments left to fill
    EXPECT_EQ(calls[0].args, 0u);
    EXPECT_EQ(calls[1].op, "Warn");
    EXPECT_EQ(calls[2].op, "Info");
}

TEST_F(LogFront, DebugOnCopiesToTheConsole) {
    debugUtil::SetDebug(true);
    auto warn = capture([] { WarnLog("a"); });
    EXPECT_EQ(warn.out, "a\n");  // not a terminal: no escape sequences
    EXPECT_TRUE(std::regex_match(warn.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d a\n)"))) << warn.err;
    auto info = capture([] {
        InfoLog("a");
        DebugLog("b");
    });
    EXPECT_EQ(info.out, "a\nb\n");
    EXPECT_EQ(info.err, "");
    auto fatal = capture([] { PrintAndWriteLog(LogType::Fatal, "ends with line end\n", {}); });
    // The time stamp takes 20 characters: 10 for the date, a space, 8 for the time, a space. Text
    // that already ends in a line end gets no second one.
    EXPECT_EQ(fatal.err.substr(20), "ends with line end\n");
}

TEST_F(LogFront, PreformattedTextStaysUnchanged) {
    debugUtil::SetDebug(true);
    // No arguments follow, so formatting this text would make %d and %s read values nobody passed.
    auto c = capture([] { ErrorLog("rate 100%d%s"); });
    EXPECT_EQ(c.out, "rate 100%d%s\n");
    EXPECT_EQ(c.err.substr(20), "rate 100%d%s\n");
    auto calls = RecordingSink::Get().Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].format, "rate 100%d%s");
}

TEST_F(LogFront, UnknownLevelReachesNoSinkButIsPrinted) {
    debugUtil::SetDebug(true);
    // The cast yields a level without a sink operation; unlike Warn and Fatal, it adds nothing to
    // stderr.
    auto c = capture([] { PrintAndWriteLog(LogType(7), "seven", {}); });
    EXPECT_EQ(c.out, "seven\n");
    EXPECT_EQ(c.err, "");
    EXPECT_TRUE(RecordingSink::Get().Take().empty());
}

TEST_F(LogFront, SinkOnlyPathSkipsTheConsoleEvenWhileDebugging) {
    debugUtil::SetDebug(true);
    auto c = capture([] {
        logUtil::fileOnly::ErrorLog("x=%d", 5);
        logUtil::fileOnly::LogUnknownError(anyUtil::Any("boom"));
    });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    auto calls = RecordingSink::Get().Take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "Error");
    EXPECT_EQ(calls[0].format, "x=%d");  // the sink fills it
    EXPECT_EQ(calls[0].args, 1u);
    EXPECT_EQ(calls[1].op, "Error");
}

}  // namespace
}  // namespace logUtilPlus
