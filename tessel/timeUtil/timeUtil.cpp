#include "tessel/timeUtil/timeUtil.h"

#include <algorithm>
#include <stdexcept>

namespace timeUtil {
namespace {

std::string twoDigits(int v) { return v > 9 ? std::to_string(v) : "0" + std::to_string(v); }

// Replaces the one run of `letter` of length `len` when it is the only use of the letter.
bool replaceRun(std::string& s, char letter, size_t len, const std::string& value) {
    if (size_t(std::count(s.begin(), s.end(), letter)) != len) return false;
    size_t pos = s.find(std::string(len, letter));
    if (pos == std::string::npos) return false;
    s.replace(pos, len, value);
    return true;
}

}  // namespace

std::tm Local(Time t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    // to_time_t truncates towards zero; before 1970 the second must round down.
    if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
    std::tm lt{};
    localtime_r(&secs, &lt);
    return lt;
}

Time GetDate(Time timeVal) {
    std::tm lt = Local(timeVal);
    lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
    lt.tm_isdst = -1;  // let the zone decide (days that start inside a DST change)
    return std::chrono::system_clock::from_time_t(std::mktime(&lt));
}

std::string Format(Time t, std::string_view format) {
    std::tm lt = Local(t);
    std::string s(format);
    if (s.find('y') != std::string::npos) {
        std::string year = std::to_string(lt.tm_year + 1900);
        if (!replaceRun(s, 'y', 2, year.size() > 2 ? year.substr(2) : std::string()) &&
            !replaceRun(s, 'y', 4, year))
            throw std::invalid_argument("format year error! please 'yyyy' or 'yy'");
    }
    struct Token {
        char letter;
        int value;
        const char* fault;
    };
    const Token tokens[] = {
        {'M', lt.tm_mon + 1, "format month error! please 'MM'"},
        {'d', lt.tm_mday, "format day error! please 'dd'"},
        {'H', lt.tm_hour, "format hour error! please 'HH'"},
        {'m', lt.tm_min, "format minute error! please 'mm'"},
        {'s', lt.tm_sec, "format second error! please 'ss'"},
    };
    for (const auto& tk : tokens) {
        if (s.find(tk.letter) == std::string::npos) continue;
        if (!replaceRun(s, tk.letter, 2, twoDigits(tk.value))) throw std::invalid_argument(tk.fault);
    }
    return s;
}

}  // namespace timeUtil
