// Levels of the file writer: the facade's LogType under the writer's own name, with the
// lower-case text form used in file names.
#pragma once

#include <string_view>

#include "tessel/logUtil/logUtil.h"

namespace localfile {

using levelType = logUtil::LogType;

inline constexpr int kLevelCount = 5;

/// "info", "warn", "debug", "error", "fatal" (empty for any other value). Call it qualified:
/// logUtil::String, found through the argument, gives the facade's capitalised form.
std::string_view String(levelType lv);

}  // namespace localfile
