// The caller of the request that the running task serves, for operations that judge by it
// (sign-in throttling counts failures per caller address; the audit trail records it).
#pragma once

#include <string>
#include <vector>

#include "tessel/errorUtil/error.h"

namespace httpUtil {
class Request;
}

namespace webServer {

/// Start-up: proxies whose X-Forwarded-For names the caller, exact addresses or CIDR ranges.
/// Invalid, naming the first entry that is neither (nothing is trusted then).
errorUtil::Error SetTrustedProxies(const std::vector<std::string>& entries);

/// The caller's address (host only, IPv6 without brackets): the peer's, or, for a peer that is a
/// trusted proxy, the last address of X-Forwarded-For that is not itself a trusted proxy.
std::string ClientIP(const httpUtil::Request& r);

/// ClientIP of the request this task serves; empty outside a request. Worked out when asked:
/// most operations never need it.
std::string CallerIP();

/// The front: records the request for the task serving it, until the scope ends.
class CallerScope {
public:
    explicit CallerScope(const httpUtil::Request& r);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    const httpUtil::Request* previous_;
};

}  // namespace webServer
