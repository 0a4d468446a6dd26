#include "center/common/webServer/caller.h"

#include "tessel/taskUtil/fiber.h"
#include "tessel/netUtil/requestIP.h"

namespace webServer {
namespace {

// Per task, not per thread: a request's fiber parks while its query waits and the thread serves
// other requests meanwhile.
const httpUtil::Request*& Current() { return taskUtil::TaskLocal<const httpUtil::Request*>(); }

}  // namespace

std::string CallerIP() {
    const httpUtil::Request* r = Current();
    return r ? webUtil::GetRequestIP(*r) : std::string();
}

CallerScope::CallerScope(const httpUtil::Request& r) : previous_(Current()) { Current() = &r; }

CallerScope::~CallerScope() { Current() = previous_; }

}  // namespace webServer
