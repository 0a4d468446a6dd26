/*
 * Checks the formatter's token replacement, its error messages and the cut to local midnight
 * against times built from local calendar fields. The fixture sets the zone before each test, so
 * building a time and breaking it down use the same offset. Faulty formats sit in a table, and a
 * loop compares the exact message of each.
 */
#include "tessel/timeUtil/timeUtil.h"
#include "tessel/timeUtil/localTime_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace {

// Local time in a fixed zone for the whole test program.
class TimeUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In a POSIX TZ string the number is what must be added to local time to reach UTC, so
        // this zone runs eight hours ahead of UTC, without DST.
        setenv("TZ", "CST-8", 1);
        tzset();
    }
    static timeUtil::Time at(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
        return timeUtil::testing::LocalTime(y, mo, d, h, mi, s, ms);
    }
};

TEST_F(TimeUtilTest, FormatTokens) {
    auto t = at(2025, 1, 7, 9, 5, 3);
    EXPECT_EQ(timeUtil::Format(t, "yyyy-MM-dd"), "2025-01-07");
    EXPECT_EQ(timeUtil::Format(t, "yy.MM.dd HH:mm:ss"), "25.01.07 09:05:03");
    EXPECT_EQ(timeUtil::Format(at(2025, 12, 31, 23, 59, 58), "yyyyMMddHHmmss"), "20251231235958");
    EXPECT_EQ(timeUtil::Format(t, "[ 1-2 ]"), "[ 1-2 ]");
}

TEST_F(TimeUtilTest, FormatFaults) {
    auto t = at(2025, 1, 7, 9, 5, 3);
    struct Case {
        const char* format;
        const char* fault;
    };
    const Case cases[] = {
        {"yyyy-M-dd", "format month error! please 'MM'"},
        {"yyy-MM-dd", "format year error! please 'yyyy' or 'yy'"},
        {"yyyy-yy", "format year error! please 'yyyy' or 'yy'"},
        {"yyyy-MM-d", "format day error! please 'dd'"},
        {"HHH", "format hour error! please 'HH'"},
        {"mm:m", "format minute error! please 'mm'"},
        {"ss s", "format second error! please 'ss'"},
        {"yyyy-MM-dd dates", "format day error! please 'dd'"},  // literal text counts
        {"M yy", "format month error! please 'MM'"},           // year passes first, month fails
    };
    for (const auto& c : cases) {
        try {
            timeUtil::Format(t, c.format);
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << c.format << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.fault) << c.format;
        }
    }
}

TEST_F(TimeUtilTest, GetDateIsLocalMidnight) {
    // 00:30 local is 16:30 UTC on the 7th, so a cut at UTC midnight would give the wrong day.
    auto day = timeUtil::GetDate(at(2025, 1, 8, 0, 30, 0, 250));
    EXPECT_EQ(day, at(2025, 1, 8, 0, 0, 0));
    EXPECT_EQ(timeUtil::GetDate(at(2025, 1, 7, 23, 59, 59, 999)), at(2025, 1, 7, 0, 0, 0));
}

}  // namespace
