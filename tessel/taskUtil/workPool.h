// A few threads for CPU-heavy work (password hashing) that must never run on a server loop
// thread: the caller's fiber parks while its job waits and runs, and the loop serves the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace taskUtil {

class Fiber;

class WorkPool {
public:
    /// threads workers, at least 1, run at a lower scheduling priority (nice 10) than the
    /// server threads; at most queueLimit jobs wait for one; callers beyond it wait their turn.
    WorkPool(size_t threads, size_t queueLimit);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    /// Runs job on a worker and returns once it has run. A fiber parks meanwhile (also while
    /// the queue is full); any other caller blocks. job must not throw.
    void Run(const std::function<void()>& job);

    /// Jobs queued and not yet taken, and callers waiting for room (for tests and metrics).
    size_t Queued();

private:
    struct Job;
    struct Waiter;
    void Work();
    static void Resume(Waiter& w);

    const size_t queueLimit_;
    std::mutex mu_;
    std::condition_variable work_;
    std::deque<Job*> jobs_;
    std::deque<Waiter*> full_;  // callers waiting for room in jobs_
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace taskUtil
