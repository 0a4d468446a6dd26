#include "tessel/netUtil/fileLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace netUtil {

std::string RaiseFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("getrlimit: ") + std::strerror(errno);
    if (lim.rlim_cur == lim.rlim_max) return "";
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("setrlimit: ") + std::strerror(errno);
    return "";
}

}  // namespace netUtil
