// The response envelope every API answer is written as.
#pragma once

#include <cstdint>
#include <string>

#include "center/common/resultStatus/resultStatus.h"
#include "tessel/anyUtil/any.h"
#include "tessel/errorUtil/error.h"

namespace httpUtil { class ResponseWriter; }

namespace webServer {

using resultStatus::StatusCode;

struct ResponseObject {
    StatusCode Code = 0;
    int32_t Status = 0;    // never set by this system; SetCodeStatus folds it into Code
    std::string Message;   // empty on success
    anyUtil::Any Value;    // the method's data, null when none

    ResponseObject& SetResultStatus(const resultStatus::ResultStatus& rs);
    ResponseObject& SetData(anyUtil::Any data);
    bool IsSuccess() const { return Code == resultStatus::Success.Code(); }
    void SetCodeStatus();
    /// The %v form: the field values, as Go prints a struct pointer ("&{-16 0 NotSpecificMethod <nil>}").
    std::string String() const;
};

/// A fresh envelope: Code 0, Status 0, empty Message, null Value.
ResponseObject GetInitResponseObj();

/// The envelope's wire form: {"Code":..,"Status":..,"Message":..,"Value":..}, no whitespace.
/// Invalid when Value holds something JSON cannot express.
errorUtil::Error MarshalResponse(const ResponseObject& obj, std::string& out);

/// Writes the envelope as the reply (status 200, Content-Length). When it cannot be
/// serialised the error is logged and nothing is written.
void responseResult(httpUtil::ResponseWriter& w, const ResponseObject& responseObj);

}  // namespace webServer
