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
#include <vector>

namespace logUtil {

/// Passes the first of identical lines within each interval and counts the rest. The count is
/// taken by TakeDue once the interval is over (or by the next identical line, should it come
/// first). Safe for concurrent use.
class RepeatFolder {
public:
    using Clock = std::chrono::steady_clock;
    explicit RepeatFolder(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

    /// nullopt: drop the line. Otherwise write it, with the number of identical lines folded
    /// since the last one written (0: none).
    std::optional<uint64_t> Pass(std::string_view line, Clock::time_point now = Clock::now());

    /// " (<n> identical lines folded)" for n > 0, else empty: the suffix of a line that passed.
    static std::string Suffix(uint64_t folded);

    struct Pending {
        std::string line;
        uint64_t folded;
    };
    /// The lines whose interval is over with folded ones not yet told, each with its count, which
    /// is then cleared; everything: every such line whatever its interval (an orderly stop).
    std::vector<Pending> TakeDue(Clock::time_point now = Clock::now(), bool everything = false);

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
    std::vector<Pending> evicted_;  // counts of lines forgotten to keep the bound
};

}  // namespace logUtil
