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

}  // namespace
