// The process-wide debug switch and the coloured console printer.
#pragma once

#include <string_view>
#include <vector>

#include "tessel/anyUtil/any.h"

namespace debugUtil {

/// Start-up: makes the console colour (magenta 35, bold 1) and decides once whether
/// standard output gets escape sequences (a terminal, TERM not "dumb", NO_COLOR empty).
void Init();
void SetDebug(bool on);
bool IsDebug();
/// When debugging: prints the values, space-separated, as one coloured line on standard output.
void Println(const std::vector<anyUtil::Any>& values);

/// The colour decision of Init, for the given facts.
bool ColorWanted(bool isTerminal, const char* term, const char* noColor);

}  // namespace debugUtil
