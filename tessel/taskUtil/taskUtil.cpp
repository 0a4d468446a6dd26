#include "tessel/taskUtil/taskUtil.h"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace taskUtil {
namespace {
// The main task counts from the start.
std::atomic<int64_t> g_count{1};
}  // namespace

void Go(std::string name, std::function<void()> fn) {
    // Counted before the thread exists, so no moment shows a task that the count misses.
    g_count.fetch_add(1, std::memory_order_relaxed);
    try {
        std::thread([name = std::move(name), fn = std::move(fn)] {
            // Shown by top -H, ps -L, perf and gdb; the kernel keeps 15 bytes.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            struct Done {
                ~Done() { g_count.fetch_sub(1, std::memory_order_relaxed); }
            } done;
            fn();
        }).detach();
    } catch (...) {
        g_count.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
}

TaskScope::TaskScope(const char* name) : name_(name) { g_count.fetch_add(1, std::memory_order_relaxed); }
TaskScope::~TaskScope() { g_count.fetch_sub(1, std::memory_order_relaxed); }

int64_t Count() { return g_count.load(std::memory_order_relaxed); }

}  // namespace taskUtil
