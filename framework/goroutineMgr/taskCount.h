// Package-internal: the name tables and the check itself (exposed for the package's tests).
#pragma once

#include <cstdint>
#include <string>

#include "framework/monitorNewMgr/monitor.h"

namespace goroutineMgr {

/// The task count above which the check lists and compares.
inline constexpr int64_t taskWarnCount = 50;

/// The check: none, or the first mismatch between expected and current task counts by name.
monitorNewMgr::Error monitor();

/// The current count under name, 0 when there is none.
int64_t getTaskCount(const std::string& name);

/// "Goroutine Info:(NumGoroutine,<count>)" then "(<name>,<count>)" per current entry, names sorted.
std::string toString();

/// Logs toString at debug level through the log facade.
void logTaskCountInfo();

// Writers of the two tables; nothing in these services calls them.
void setTaskCount(const std::string& name, int64_t count);
void setExpectedTaskCount(const std::string& name, int64_t count);
void clearTables();

}  // namespace goroutineMgr
