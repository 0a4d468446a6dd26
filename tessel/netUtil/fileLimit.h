// The descriptor limit of a server process.
#pragma once

#include <string>

namespace netUtil {

/// Start-up: raises the soft RLIMIT_NOFILE to the hard limit, so that many connections do not run
/// out of descriptors at the distribution's low default. Returns the error's text, empty on success
/// (a failure leaves the limit as it was; the service can still run).
std::string RaiseFileLimit();

}  // namespace netUtil
