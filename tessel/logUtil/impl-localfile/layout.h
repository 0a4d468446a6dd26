// Names and time stamps of the file writer: entry heads, hourly file names, the size-switch name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/logUtil/impl-localfile/level.h"
#include "tessel/timeUtil/timeUtil.h"

namespace localfile {

/// "YYYY-MM-DD HH:MM:SS---->\n" for t and the Unix seconds of its local midnight,
/// recomputed once per second per task.
struct EntryHead {
    std::string_view head;
    int64_t dayStart;
};
EntryHead HeadFor(timeUtil::Time t);

/// The line that closes every entry: a line end, 54 hyphens and a line end.
inline constexpr std::string_view kEntryTail =
    "\n------------------------------------------------------\n";

struct FileTarget {
    std::string dir;   // root/YYYY/M, cleaned
    std::string name;  // YYYY-MM-DD-HH.<level>.txt
};
FileTarget TargetFor(const std::string& root, levelType lv, timeUtil::Time t);

/// name.HH-MM-SS[.mmm without trailing zeros].txt: where a full file is moved at time t.
std::string SwitchName(const std::string& name, timeUtil::Time t);

/// root joined with the parts and cleaned ("LOG", "2025", "1" -> "LOG/2025/1").
std::string JoinClean(const std::string& root, std::initializer_list<std::string> parts);

}  // namespace localfile
