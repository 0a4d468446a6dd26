/*
 * Turns a time into the text the writer needs: the head of an entry, the directory and name of the
 * hourly file, and the name a full file is moved to. All of them use local time. HeadFor runs for
 * every logged entry and so works from a per-thread cache; the others compute their result afresh
 * on each call.
 */
#include "tessel/logUtil/impl-localfile/layout.h"

#include <cstdio>
#include <filesystem>

namespace localfile {
namespace {

int64_t unixSeconds(timeUtil::Time t) {
    // floor rounds down before 1970 too: -0.5 s gives -1, where a plain cast would give 0.
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The initial values force a full computation on first use: no real time has second INT64_MIN, and
// a day from 0 to 0 contains nothing.
struct HeadCache {
    int64_t sec = INT64_MIN;
    int64_t dayStart = 0;
    int64_t dayEnd = 0;  // next local midnight
    char head[32];
    size_t len = 0;
};
thread_local HeadCache headCache;

}  // namespace

// The returned view points into this thread's cache and is overwritten when a call falls in
// another second, so the caller must copy it before then.
EntryHead HeadFor(timeUtil::Time t) {
    HeadCache& c = headCache;
    int64_t sec = unixSeconds(t);
    if (sec != c.sec) {
        std::tm lt = timeUtil::Local(t);
        int n = std::snprintf(c.head, sizeof c.head, "%04d-%02d-%02d %02d:%02d:%02d---->\n", lt.tm_year + 1900,
                              lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
        c.len = size_t(n);
        // The day's bounds are asked of the zone only when the day changes.
        if (sec < c.dayStart || sec >= c.dayEnd) {
            std::tm m = lt;
            m.tm_hour = m.tm_min = m.tm_sec = 0;
            // -1 lets mktime work out daylight saving time for that midnight.
            m.tm_isdst = -1;
            c.dayStart = int64_t(std::mktime(&m));
            m = lt;
            m.tm_hour = m.tm_min = m.tm_sec = 0;
            // mktime normalises the date, so 31 January plus one becomes 1 February. Adding 86400
            // s instead would miss midnight on days of 23 or 25 hours.
            m.tm_mday += 1;
            m.tm_isdst = -1;
            c.dayEnd = int64_t(std::mktime(&m));
        }
        c.sec = sec;
    }
    return {std::string_view(c.head, c.len), c.dayStart};
}

std::string JoinClean(const std::string& root, std::initializer_list<std::string> parts) {
    std::filesystem::path p(root);
    for (const auto& part : parts) p /= part;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

FileTarget TargetFor(const std::string& root, levelType lv, timeUtil::Time t) {
    std::tm lt = timeUtil::Local(t);
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d-%02d.%s.txt", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                  lt.tm_hour, std::string(localfile::String(lv)).c_str());
    // The month has no leading zero in the directory but has one in the name: 2025/1 holds
    // 2025-01-08-09.info.txt.
    return {JoinClean(root, {std::to_string(lt.tm_year + 1900), std::to_string(lt.tm_mon + 1)}), name};
}

std::string SwitchName(const std::string& name, timeUtil::Time t) {
    std::tm lt = timeUtil::Local(t);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d-%02d-%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
    std::string s = stamp;
    // 250 ms gives ".25" and 5 ms gives ".005"; a whole second gets no fraction.
    if (ms != 0) {
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%03d", int(ms));
        std::string f = frac;
        while (f.back() == '0') f.pop_back();
        s += f;
    }
    return name + "." + s + ".txt";
}

}  // namespace localfile
