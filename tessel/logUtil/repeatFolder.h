// Folding of repeated log lines: one cause that repeats (a client sending the same bad body in a
// loop) must not flood the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace logUtil {

/// Passes the first of identical lines within each interval and counts the rest; the count goes
/// out with the next identical line that passes. Safe for concurrent use.
class RepeatFolder {
public:
    using Clock = std::chrono::steady_clock;
    explicit RepeatFolder(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

    /// nullopt: drop the line. Otherwise write it, with the number of identical lines folded
    /// since the last one written (0: none).
    std::optional<uint64_t> Pass(std::string_view line, Clock::time_point now = Clock::now());

    /// " (<n> identical lines folded)" for n > 0, else empty: the suffix of a line that passed.
    static std::string Suffix(uint64_t folded);

private:
    struct Seen {
        Clock::time_point written;
        uint64_t folded = 0;
    };
    // Bounded: a flood of distinct lines cannot grow it without end.
    static constexpr size_t kMaxKeys = 1024;
    const Clock::duration interval_;
    std::mutex mu_;
    std::unordered_map<std::string, Seen> seen_;
};

}  // namespace logUtil
