// Counts of the file log writer's entries by level: written to their file, or lost (no file
// could be opened, the write failed, a fault in the writer). Kept here so that the writer only
// makes a call, and a service's metrics read them at scrape time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace promUtil {

inline constexpr int kLogLevels = 5;  // info, warn, debug, error, fatal

/// Writer side: n entries of level (0..4) went to their file, or were lost.
void LogEntriesWritten(int level, size_t n);
void LogEntriesDropped(int level, size_t n);

uint64_t LogEntriesWrittenCount(int level);
uint64_t LogEntriesDroppedCount(int level);

}  // namespace promUtil
