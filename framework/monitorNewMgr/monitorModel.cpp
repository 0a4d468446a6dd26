/*
 * Turns one check outcome into a signed record and its JSON text, and reads the center's answer.
 * newMonitorModel copies the identity and outcome into the record and signs them through SignText;
 * ToJson then writes that record out. DecodeReportResponse works the other way, from reply text to
 * a struct or an Invalid error. The functions share no state.
 */
#include "framework/monitorNewMgr/monitorModel.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <strings.h>

#include "tessel/jsonUtil/jsonUtil.h"
#include "tessel/securityUtil/securityUtil.h"

namespace monitorNewMgr {

std::string SignText(int code, const Params& p, const std::string& content, int64_t timestamp) {
    return "Code=" + std::to_string(code) + "&GroupId=" + p.groupId + "&ProjectId=" + p.projectId +
           "&ServerIP=" + p.serverIP + "&ServerName=" + p.serverName + "&Content=" + content +
           "&Timestamp=" + std::to_string(timestamp) + "&GroupSecret=" + p.groupSecret;
}

MonitorModel newMonitorModel(int code, const Params& p, const std::string& content, int64_t timestamp) {
    MonitorModel m;
    m.Code = code;
    m.GroupId = p.groupId;
    m.ProjectId = p.projectId;
    m.ServerIp = p.serverIP;
    m.ServerName = p.serverName;
    m.Content = content;
    m.Timestamp = timestamp;
    // Signs the same values that fill the fields above; a timestamp taken anew here could differ
    // from the one sent.
    m.Sign = securityUtil::Md5String(SignText(code, p, content, timestamp), true);
    return m;
}

std::string ToJson(const MonitorModel& m) {
    std::string out = "{\"Code\":" + std::to_string(m.Code);
    // Each call writes its own leading comma, so Code has to come first. The key is written
    // unescaped and must be a plain literal.
    auto text = [&out](const char* key, const std::string& value) {
        out += ",\"";
        out += key;
        out += "\":";
        jsonUtil::AppendString(out, value);
    };
    text("GroupId", m.GroupId);
    text("ProjectId", m.ProjectId);
    text("ServerIp", m.ServerIp);
    text("ServerName", m.ServerName);
    text("Content", m.Content);
    out += ",\"Timestamp\":" + std::to_string(m.Timestamp);
    text("Sign", m.Sign);
    out += '}';
    return out;
}

namespace {

const char* typeName(const rapidjson::Value& v) {
    if (v.IsBool()) return "bool";
    if (v.IsNumber()) return "number";
    if (v.IsString()) return "string";
    if (v.IsArray()) return "array";
    if (v.IsObject()) return "object";
    return "null";
}

}  // namespace

errorUtil::Result<ReportResponse> DecodeReportResponse(const std::string& body) {
    using errorUtil::Error;
    rapidjson::Document doc;
    // Parsed iteratively, so a deeply nested reply cannot overflow the stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(body.c_str(), body.size());
    // An empty body also ends here, since RapidJSON treats an empty document as a parse error.
    if (doc.HasParseError())
        return Error::Invalid(std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " (offset " +
                              std::to_string(doc.GetErrorOffset()) + ")");
    ReportResponse out;
    if (doc.IsNull()) return out;
    if (!doc.IsObject())
        return Error::Invalid(std::string("json: cannot unmarshal ") + typeName(doc) +
                              " into Go value of type monitorNewMgr.ReportResponse");
    Error err;
    // Members are taken in document order, so of duplicates the last string wins:
    // {"Data":"a","data":"b"} leaves "b".
    for (const auto& member : doc.GetObject()) {
        const char* key = member.name.GetString();
        std::string* field = strcasecmp(key, "ResultStatus") == 0 ? &out.ResultStatus
                             : strcasecmp(key, "Data") == 0       ? &out.Data
                                                                  : nullptr;
        if (!field || member.value.IsNull()) continue;
        if (member.value.IsString()) {
            // Passing the length keeps text after an embedded NUL.
            field->assign(member.value.GetString(), member.value.GetStringLength());
        } else if (!err) {
            // A typed decoder keeps going after a mismatched field and reports the first one.
            err = Error::Invalid(std::string("json: cannot unmarshal ") + typeName(member.value) +
                                 " into Go struct field ReportResponse." + (field == &out.Data ? "Data" : "ResultStatus") +
                                 " of type string");
        }
    }
    // A mismatch discards the fields that did decode.
    if (err) return err;
    return out;
}

}  // namespace monitorNewMgr
