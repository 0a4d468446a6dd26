#include "center/common/webServer/caller.h"

#include "tessel/taskUtil/fiber.h"

namespace webServer {
namespace {

// Per task, not per thread: a request's fiber parks while its query waits and the thread serves
// other requests meanwhile.
std::string& Current() { return taskUtil::TaskLocal<std::string>(); }

}  // namespace

const std::string& CallerIP() { return Current(); }

CallerScope::CallerScope(std::string ip) : previous_(std::move(Current())) { Current() = std::move(ip); }

CallerScope::~CallerScope() { Current() = std::move(previous_); }

}  // namespace webServer
