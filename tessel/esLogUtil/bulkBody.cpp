/*
 * Turns log records into the line pairs of a bulk request. AppendBulkRecord takes both the index
 * date and the CrTime field from the same time point through localTm, so the two agree on the
 * local day.
 */
#include "tessel/esLogUtil/bulkBody.h"

#include <cstdio>
#include <ctime>

#include "tessel/jsonUtil/jsonUtil.h"

namespace esLogUtil {

namespace {

std::tm localTm(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

}  // namespace

std::string IndexName(std::string_view prefix, std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    char date[40];
    std::snprintf(date, sizeof date, "%04d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return std::string(prefix) + "-" + date;
}

std::string FormatCrTime(std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    // to_time_t truncates toward zero; times before 1970 are not logged.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // tm_gmtoff is in seconds, so this is minutes. The sign is taken first and the value made
    // positive, or the remainder would be negative too: -12600 gives -210, then '-', 210 / 60 = 3
    // and 210 % 60 = 30, printed as "-03:30".
    long off = tm.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms), sign, off / 60, off % 60);
    return buf;
}

void AppendBulkRecord(std::string& out, std::string_view indexPrefix, const EsLog& rec) {
    out += "{\"index\":{\"_index\":";
    // No quotes are added around AppendString values here, unlike CrTime below, whose digits and
    // punctuation need no escaping.
    jsonUtil::AppendString(out, IndexName(indexPrefix, rec.CrTime));
    out += "}}\n{\"LogType\":";
    jsonUtil::AppendString(out, rec.LogType);
    out += ",\"Message\":";
    jsonUtil::AppendString(out, rec.Message);
    out += ",\"InnerId\":";
    jsonUtil::AppendString(out, rec.InnerId);
    out += ",\"CrTime\":\"";
    out += FormatCrTime(rec.CrTime);
    out += "\"}\n";
}

}  // namespace esLogUtil
