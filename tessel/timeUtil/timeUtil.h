// Local-time helpers: start of day and the yyyy-MM-dd style formatter.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace timeUtil {

using Time = std::chrono::system_clock::time_point;

/// The broken-down local time of t.
std::tm Local(Time t);

/// The same local day at 00:00:00.000.
Time GetDate(Time timeVal);

/// Replaces the tokens yyyy or yy, MM, dd, HH, mm, ss (local time of t). A format that uses
/// one of these letters in any other way is a fault: throws std::invalid_argument with
/// the message of the first letter class that fails ("format month error! please 'MM'").
std::string Format(Time t, std::string_view format);

}  // namespace timeUtil
