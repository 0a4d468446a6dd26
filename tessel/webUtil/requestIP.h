// The caller's address of an HTTP request.
#pragma once

#include <string>

namespace httpUtil { class Request; }

namespace webUtil {

/// The host part of the request's peer address (IPv6 without brackets).
std::string GetRequestIP(const httpUtil::Request& r);

}  // namespace webUtil
