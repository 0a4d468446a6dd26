/*
 * Splits a non-negative number into decimal digits, shuffles them with a shared generator under a
 * lock and folds them back into an integer; an error travels in the optional string beside the
 * value.
 */
#include "tessel/intUtil/intUtil.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <vector>

namespace intUtil {

namespace {

// The process-wide generator and the lock that serialises its seeding and draws.
std::mutex g_randMutex;
std::mt19937_64& generator() {
    static std::mt19937_64 gen;
    return gen;
}

}  // namespace

std::pair<int64_t, std::optional<std::string>> ShuffleIntDigits(int64_t num) {
    if (num < 0) return {0, "number must be non-negative"};
    std::vector<int> digits;
    for (int64_t n = num; n > 0; n /= 10) digits.push_back(int(n % 10));
    // Zero yields no digits and must leave here: size() - 1 below would wrap around on an empty
    // vector.
    if (digits.empty()) return {0, std::nullopt};
    std::reverse(digits.begin(), digits.end());
    {
        std::lock_guard lock(g_randMutex);
        auto& gen = generator();
        gen.seed(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count()));
        // Fisher-Yates from the back: digit i swaps with one drawn from 0..i, itself included; a
        // single digit skips the loop.
        for (size_t i = digits.size() - 1; i >= 1; --i) {
            std::uniform_int_distribution<size_t> pick(0, i);
            std::swap(digits[i], digits[pick(gen)]);
        }
    }
    // Two's-complement wrap-around on purpose: 19 digits can exceed INT64_MAX.
    uint64_t v = 0;
    for (int d : digits) v = v * 10 + uint64_t(d);
    return {int64_t(v), std::nullopt};
}

}  // namespace intUtil
