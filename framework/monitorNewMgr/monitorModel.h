// The report record sent to the monitor center, its signature and the center's reply.
#pragma once

#include <cstdint>
#include <string>

#include "tessel/errorUtil/error.h"

namespace monitorNewMgr {

/// One check outcome as the monitor center receives it.
struct MonitorModel {
    int Code = 0;  // 0 passed, -99 failed
    std::string GroupId;
    std::string ProjectId;
    std::string ServerIp;
    std::string ServerName;
    std::string Content;  // empty when passed, else the failure text
    int64_t Timestamp = 0;
    std::string Sign;  // 32 upper-case hex digits
};

/// The sender's identity; groupSecret only ever enters the signing text.
struct Params {
    std::string groupId;
    std::string projectId;
    std::string groupSecret;
    std::string serverIP;
    std::string serverName;
};

/// The text the signature is the MD5 of: raw values, nothing escaped (the key spells ServerIP).
std::string SignText(int code, const Params& p, const std::string& content, int64_t timestamp);

/// The signed record for one outcome.
MonitorModel newMonitorModel(int code, const Params& p, const std::string& content, int64_t timestamp);

/// The record as JSON: keys in field order, text with HTML-safe escapes (\u003c \u003e \u0026).
std::string ToJson(const MonitorModel& m);

/// The monitor center's reply; an empty ResultStatus means accepted.
struct ReportResponse {
    std::string ResultStatus;
    std::string Data;
};

/// Decodes a reply body (keys matched regardless of case, others ignored; the literal null
/// gives an empty reply). Invalid, with the decoder's text, when the body is no such reply.
errorUtil::Result<ReportResponse> DecodeReportResponse(const std::string& body);

}  // namespace monitorNewMgr
