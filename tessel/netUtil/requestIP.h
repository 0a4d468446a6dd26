// The caller's address of an HTTP request. Server side, so it sits with the peer-address
// parsing, apart from webUtil's post client (which the log sinks use); it keeps the webUtil
// name the web front calls it by.
#pragma once

#include <string>

namespace httpUtil { class Request; }

namespace webUtil {

/// The host part of the request's peer address (IPv6 without brackets).
std::string GetRequestIP(const httpUtil::Request& r);

}  // namespace webUtil
