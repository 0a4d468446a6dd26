// Test helper: a wall-clock time of the process's zone (the test sets TZ) as a time point.
#pragma once

#include <chrono>
#include <ctime>

#include "tessel/timeUtil/timeUtil.h"

namespace timeUtil::testing {

inline Time LocalTime(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    std::tm lt{};
    lt.tm_year = y - 1900;
    lt.tm_mon = mo - 1;
    lt.tm_mday = d;
    lt.tm_hour = h;
    lt.tm_min = mi;
    lt.tm_sec = s;
    lt.tm_isdst = -1;  // the zone's own rule for that day
    return std::chrono::system_clock::from_time_t(std::mktime(&lt)) + std::chrono::milliseconds(ms);
}

}  // namespace timeUtil::testing
