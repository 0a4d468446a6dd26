/*
 * Keeps running totals of written and lost log entries per level in global atomics, which are
 * added to and read without a lock. A level outside the range is ignored when adding and reads as
 * 0, so it never indexes past the array.
 */
#include "tessel/promUtil/logEntries.h"

#include <atomic>

namespace promUtil {
namespace {

// One writer task per level updates its own counters: no sharing between hot writers.
struct alignas(64) LevelCounts {
    // Relaxed order is enough because no other data is published through these counters. The two
    // are read separately and may reflect slightly different moments.
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> dropped{0};
};
LevelCounts g_counts[kLogLevels];

bool Valid(int level) { return level >= 0 && level < kLogLevels; }

}  // namespace

void LogEntriesWritten(int level, size_t n) {
    if (Valid(level)) g_counts[level].written.fetch_add(n, std::memory_order_relaxed);
}

void LogEntriesDropped(int level, size_t n) {
    if (Valid(level)) g_counts[level].dropped.fetch_add(n, std::memory_order_relaxed);
}

uint64_t LogEntriesWrittenCount(int level) {
    return Valid(level) ? g_counts[level].written.load(std::memory_order_relaxed) : 0;
}

uint64_t LogEntriesDroppedCount(int level) {
    return Valid(level) ? g_counts[level].dropped.load(std::memory_order_relaxed) : 0;
}

}  // namespace promUtil
