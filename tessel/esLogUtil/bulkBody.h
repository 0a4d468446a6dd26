// The NDJSON body of an Elasticsearch _bulk request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tessel/esLogUtil/esLog.h"

namespace esLogUtil {

/// "<prefix>-YYYY.MM.DD" with the local date of t.
std::string IndexName(std::string_view prefix, std::chrono::system_clock::time_point t);

/// Local time with milliseconds and zone offset: 2024-05-01T12:00:00.123+08:00.
std::string FormatCrTime(std::chrono::system_clock::time_point t);

/// Appends the action line and the document line of one record, each ending in '\n'.
void AppendBulkRecord(std::string& out, std::string_view indexPrefix, const EsLog& rec);

}  // namespace esLogUtil
