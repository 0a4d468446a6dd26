// The process-wide debug switch and the coloured console printer.
#pragma once

#include <string_view>
#include <vector>

#include "tessel/anyUtil/any.h"

namespace debugUtil {

/// Start-up: decides once whether the console gets colour (terminal, TERM, NO_COLOR).
void Init();
void SetDebug(bool on);
bool IsDebug();
/// When debugging: prints the values, space-separated, as one coloured line on standard output.
void Println(const std::vector<anyUtil::Any>& values);

}  // namespace debugUtil
