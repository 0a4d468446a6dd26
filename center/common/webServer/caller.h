// The caller of the request that the running task serves, for operations that judge by it
// (sign-in throttling counts failures per caller address).
#pragma once

#include <string>

namespace httpUtil {
class Request;
}

namespace webServer {

/// The caller's address (host only, IPv6 without brackets) of the request this task serves;
/// empty outside a request. Worked out when asked: most operations never need it.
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
