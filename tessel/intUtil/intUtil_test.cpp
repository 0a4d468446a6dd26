/*
 * Tests the digit shuffle through properties that hold whatever order is drawn, mainly by
 * comparing the sorted non-zero digits of input and output, and repeats calls where a particular
 * outcome has to turn up.
 */
#include "tessel/intUtil/intUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Non-zero digits of an unsigned value, sorted.
std::string nonZeroDigits(uint64_t v) {
    std::string s = std::to_string(v);
    s.erase(std::remove(s.begin(), s.end(), '0'), s.end());
    std::sort(s.begin(), s.end());
    return s;
}

TEST(ShuffleIntDigits, NegativeZeroAndOneDigit) {
    auto [neg, negErr] = intUtil::ShuffleIntDigits(-1);
    EXPECT_EQ(neg, 0);
    ASSERT_TRUE(negErr);
    EXPECT_EQ(*negErr, "number must be non-negative");

    auto [zero, zeroErr] = intUtil::ShuffleIntDigits(0);
    EXPECT_EQ(zero, 0);
    EXPECT_FALSE(zeroErr);

    for (int64_t d = 1; d <= 9; ++d) {
        auto [v, err] = intUtil::ShuffleIntDigits(d);
        EXPECT_EQ(v, d);
        EXPECT_FALSE(err);
    }
}

TEST(ShuffleIntDigits, LeadingZerosVanish) {
    std::set<int64_t> seen;
    // The 1 can land in three places, giving 100, 010 or 001; with even draws, 300 calls
    // practically cannot miss one.
    for (int i = 0; i < 300; ++i) seen.insert(intUtil::ShuffleIntDigits(100).first);
    EXPECT_EQ(seen, (std::set<int64_t>{1, 10, 100}));
}

TEST(ShuffleIntDigits, KeepsTheNonZeroDigits) {
    for (int64_t n : {int64_t(12), int64_t(1234567890123), int64_t(1700000000123456789), INT64_MAX}) {
        std::set<int64_t> seen;
        for (int i = 0; i < 50; ++i) {
            auto [v, err] = intUtil::ShuffleIntDigits(n);
            EXPECT_FALSE(err);
            // The cast back to unsigned undoes a wrap to negative, because even nineteen nines
            // stay below 2^64.
            EXPECT_EQ(nonZeroDigits(uint64_t(v)), nonZeroDigits(uint64_t(n))) << n << " -> " << v;
            seen.insert(v);
        }
        EXPECT_GT(seen.size(), 1u) << "digits of " << n << " never moved";
    }
}

TEST(ShuffleIntDigits, NineteenDigitsWrapAround) {
    bool sawExample = false;
    // The 1 must land last, a chance of 1 in 19 per even draw, so 500 tries almost surely reach
    // it; 9999999999999999991 - 2^64 gives the negative value below.
    for (int i = 0; i < 500 && !sawExample; ++i) {
        auto [v, err] = intUtil::ShuffleIntDigits(1999999999999999999);
        EXPECT_FALSE(err);
        EXPECT_EQ(nonZeroDigits(uint64_t(v)), nonZeroDigits(1999999999999999999));
        sawExample = v == -8446744073709551625;  // 9999999999999999991 wrapped
    }
    EXPECT_TRUE(sawExample);
}

TEST(ShuffleIntDigits, ConcurrentCallsStayCorrect) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The input has no zeros, so all nine digits must survive each call.
            for (int i = 0; i < 2000; ++i)
                if (nonZeroDigits(uint64_t(intUtil::ShuffleIntDigits(987654321).first)) != "123456789") ++bad;
        });
    // Joining first makes the count final and keeps bad alive while the threads use it by
    // reference.
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
