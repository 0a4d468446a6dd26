/*
 * Builds the reply envelope and turns it into JSON for the HTTP writer. Setters fill the fields
 * and two of them return the object for chaining; responseResult then has MarshalResponse build
 * the whole body in memory before the writer is touched, so a failed serialisation sends no
 * partial reply.
 */
#include "center/common/webServer/responseObject.h"

#include <charconv>

#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/jsonUtil/jsonUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"

namespace webServer {

ResponseObject& ResponseObject::SetResultStatus(const resultStatus::ResultStatus& rs) {
    Code = rs.Code();
    Message = std::string(rs.Message());
    return *this;
}

ResponseObject& ResponseObject::SetData(anyUtil::Any data) {
    Value = std::move(data);
    return *this;
}

void ResponseObject::SetCodeStatus() {
    // A failure already in Code wins: with Code -16 and Status 5, Code stays -16.
    if (Code == resultStatus::Success.Code() && StatusCode(Status) != Code) Code = Status;
}

std::string ResponseObject::String() const {
    return "&{" + std::to_string(Code) + " " + std::to_string(Status) + " " + Message + " " +
           fmtUtil::Sprint(Value) + "}";
}

ResponseObject GetInitResponseObj() { return ResponseObject{}; }

errorUtil::Error MarshalResponse(const ResponseObject& obj, std::string& out) {
    char num[24];
    out += "{\"Code\":";
    // to_chars writes no terminating zero, so the returned end pointer gives the length to append.
    out.append(num, std::to_chars(num, num + sizeof num, obj.Code).ptr);
    out += ",\"Status\":";
    out.append(num, std::to_chars(num, num + sizeof num, obj.Status).ptr);
    out += ",\"Message\":";
    jsonUtil::AppendString(out, obj.Message);
    out += ",\"Value\":";
    // On this return out keeps the unfinished text, so callers must discard it.
    if (auto err = jsonUtil::Append(out, obj.Value)) return err;
    out += '}';
    return {};
}

void responseResult(httpUtil::ResponseWriter& w, const ResponseObject& responseObj) {
    std::string body;
    body.reserve(96);
    if (MarshalResponse(responseObj, body)) {
        logUtilPlus::ErrorLog("序列化输出结果%v出错", responseObj.String());
        return;
    }
    w.SetHeader("Content-Length", std::to_string(body.size()));
    w.Write(body);
}

}  // namespace webServer
