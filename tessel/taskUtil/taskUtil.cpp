#include "tessel/taskUtil/taskUtil.h"

#include <atomic>
#include <thread>

namespace taskUtil {
namespace {
// The main task counts from the start.
std::atomic<int64_t> g_count{1};
}  // namespace

void Go(std::string name, std::function<void()> fn) {
    std::thread([name = std::move(name), fn = std::move(fn)] {
        TaskScope scope(name.c_str());
        fn();
    }).detach();
}

TaskScope::TaskScope(const char* name) : name_(name) { g_count.fetch_add(1, std::memory_order_relaxed); }
TaskScope::~TaskScope() { g_count.fetch_sub(1, std::memory_order_relaxed); }

int64_t Count() { return g_count.load(std::memory_order_relaxed); }

}  // namespace taskUtil
