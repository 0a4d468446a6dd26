/*
 * Hands the request to netUtil::GetHttpAddr and returns the host it finds.
 */
#include "tessel/netUtil/requestIP.h"

#include "tessel/netUtil/netUtil.h"

namespace webUtil {

std::string GetRequestIP(const httpUtil::Request& r) { return netUtil::GetHttpAddr(r); }

}  // namespace webUtil
