// The caller of the request that the running task serves, for operations that judge by it
// (sign-in throttling counts failures per caller address).
#pragma once

#include <string>

namespace webServer {

/// The caller's address (host only, IPv6 without brackets) of the request this task serves;
/// empty outside a request.
const std::string& CallerIP();

/// The front: records the caller of the request for the task serving it, until the scope ends.
class CallerScope {
public:
    explicit CallerScope(std::string ip);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    std::string previous_;
};

}  // namespace webServer
