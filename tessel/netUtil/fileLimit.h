// The descriptor limit of a server process.
#pragma once

#include "tessel/errorUtil/error.h"

namespace netUtil {

/// Start-up: raises the soft RLIMIT_NOFILE to the hard limit, so that many connections do not run
/// out of descriptors at the distribution's low default. Refused when the system says no (a
/// failure leaves the limit as it was; the service can still run).
errorUtil::Error RaiseFileLimit();

}  // namespace netUtil
