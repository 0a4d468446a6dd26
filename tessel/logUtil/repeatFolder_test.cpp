/*
 * Drives RepeatFolder with made-up time points instead of the real clock, so interval edges are
 * exact and nothing sleeps. A result of 0u means the line passed with nothing folded, while an
 * empty optional means it was dropped.
 */
#include "tessel/logUtil/repeatFolder.h"

#include <gtest/gtest.h>

namespace {

using logUtil::RepeatFolder;
using namespace std::chrono_literals;

TEST(RepeatFolder, FirstOfEachIntervalPassesAndCarriesTheCountOfTheRest) {
    RepeatFolder f(1s);
    const auto t0 = RepeatFolder::Clock::time_point{} + 100s;
    EXPECT_EQ(f.Pass("bad body", t0), 0u);
    for (int i = 0; i < 49; ++i) EXPECT_FALSE(f.Pass("bad body", t0 + 10ms * i));
    // Another line is not folded with it.
    EXPECT_EQ(f.Pass("other body", t0 + 500ms), 0u);
    // Exactly one interval later counts as over, so the line passes with the 49 repeats sent from
    // t0 to t0 + 480ms. A new interval starts here, which is why t0 + 1500ms is folded.
    EXPECT_EQ(f.Pass("bad body", t0 + 1s), 49u);
    EXPECT_FALSE(f.Pass("bad body", t0 + 1500ms));
    EXPECT_EQ(f.Pass("bad body", t0 + 3s), 1u);
    EXPECT_EQ(RepeatFolder::Suffix(49), " (49 identical lines folded)");
    EXPECT_EQ(RepeatFolder::Suffix(0), "");
}

TEST(RepeatFolder, DistinctLinesBeyondTheBoundDoNotGrowItOrFoldWrongly) {
    RepeatFolder f(1s);
    const auto t0 = RepeatFolder::Clock::time_point{} + 100s;
    for (int i = 0; i < 5000; ++i) EXPECT_EQ(f.Pass("line " + std::to_string(i), t0), 0u);
    EXPECT_EQ(f.Pass("fresh", t0), 0u);
    EXPECT_FALSE(f.Pass("fresh", t0 + 1ms));
}

TEST(RepeatFolder, CountsAreTakenWhenTheirIntervalEndsOrAtAStop) {
    RepeatFolder f(1s);
    const auto t0 = RepeatFolder::Clock::time_point{} + 100s;
    EXPECT_EQ(f.Pass("a", t0), 0u);
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(f.Pass("a", t0 + 1ms * i));
    EXPECT_EQ(f.Pass("b", t0 + 500ms), 0u);
    EXPECT_FALSE(f.Pass("b", t0 + 600ms));
    EXPECT_TRUE(f.TakeDue(t0 + 999ms).empty());  // still within the second
    // "a" has reached its full second, but "b", written at t0 + 500ms, has not and stays pending.
    auto due = f.TakeDue(t0 + 1s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].line, "a");
    EXPECT_EQ(due[0].folded, 9u);
    EXPECT_EQ(f.Pass("a", t0 + 1100ms), 0u) << "told once, not again with the next line";
    // An orderly stop takes what is pending, interval over or not.
    due = f.TakeDue(t0 + 1200ms, true);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].line, "b");
    EXPECT_EQ(due[0].folded, 1u);
    // Taking the count of "b" reset it to zero, so even a full take finds nothing.
    EXPECT_TRUE(f.TakeDue(t0 + 5s, true).empty());
}

}  // namespace
