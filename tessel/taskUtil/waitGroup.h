// A counter a task waits on until other tasks have lowered it to zero.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace taskUtil {

class WaitGroup {
public:
    void Add(int64_t n) {
        std::lock_guard<std::mutex> lk(mu_);
        count_ += n;
        if (count_ <= 0) cv_.notify_all();
    }
    void Done() { Add(-1); }
    /// Blocks until the counter is zero (returns at once when it already is).
    void Wait() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return count_ <= 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t count_ = 0;
};

}  // namespace taskUtil
