// Levels of the file writer: the numbers of logUtil::LogType, lower-case names for file names.
#pragma once

#include <string_view>

namespace localfile {

enum class levelType : int { info = 0, warn = 1, debug = 2, error = 3, fatal = 4 };

inline constexpr int levelCount = 5;

/// "info", "warn", "debug", "error", "fatal" (empty for any other value).
std::string_view String(levelType lv);

}  // namespace localfile
