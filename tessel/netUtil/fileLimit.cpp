/*
 * Lifts the process's soft limit on open descriptors to its hard limit, and returns a Refused
 * error with the system's reason when either call fails.
 */
#include "tessel/netUtil/fileLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace netUtil {

errorUtil::Error RaiseFileLimit() {
    using errorUtil::Error;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::Refused(std::string("getrlimit: ") + std::strerror(errno));
    if (lim.rlim_cur == lim.rlim_max) return {};
    // Going no higher than the hard limit needs no privilege.
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::Refused(std::string("setrlimit: ") + std::strerror(errno));
    return {};
}

}  // namespace netUtil
