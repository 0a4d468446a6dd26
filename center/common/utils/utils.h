// Logging of faults caught inside a request.
#pragma once

namespace httpUtil { class Request; }

namespace utils {

/// Start-up: prepares the symbolisation of fault stack traces (function, file and line).
void Init();

/// Call from a catch block that ends a request: logs "RequestInfo:%s .err msg:%s  stack:%s"
/// with the fault's text and a stack trace of the request task. Without a fault in flight it does nothing.
void LogReqErrorRecover(const httpUtil::Request& r);

}  // namespace utils
