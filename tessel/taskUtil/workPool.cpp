#include "tessel/taskUtil/workPool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "tessel/taskUtil/fiber.h"

namespace taskUtil {

// Someone waiting: a fiber (woken through its thread's loop) or a blocked thread.
struct WorkPool::Waiter {
    Fiber* fiber = nullptr;
    std::function<void(std::function<void()>)> post;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

struct WorkPool::Job {
    const std::function<void()>* fn;
    Waiter* waiter;
};

WorkPool::WorkPool(size_t threads, size_t queueLimit) : queueLimit_(std::max<size_t>(1, queueLimit)) {
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) threads_.emplace_back([this] { Work(); });
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkPool::Resume(Waiter& w) {
    // w may be gone as soon as its owner runs again: everything needed is copied first.
    if (w.fiber) {
        Fiber* f = w.fiber;
        auto post = w.post;
        post([f] { Wake(f); });
        return;
    }
    std::lock_guard lk(w.mu);
    w.done = true;
    w.cv.notify_one();
}

void WorkPool::Run(const std::function<void()>& job) {
    Waiter self;
    self.fiber = CurrentFiber();
    if (self.fiber) self.post = ThreadLoop();
    // A fiber parks and is woken through its own thread's loop, which runs the wake only after
    // the park: no wake can be lost between queueing and parking.
    auto wait = [&] {
        if (self.fiber) {
            Park();
            return;
        }
        std::unique_lock lk(self.mu);
        self.cv.wait(lk, [&] { return self.done; });
        self.done = false;
    };
    for (;;) {
        std::unique_lock lk(mu_);
        if (jobs_.size() < queueLimit_) {
            jobs_.push_back(new Job{&job, &self});
            lk.unlock();
            work_.notify_one();
            break;
        }
        full_.push_back(&self);
        lk.unlock();
        wait();  // a worker that takes a job makes room and wakes the first waiting
    }
    wait();
}

size_t WorkPool::Queued() {
    std::lock_guard lk(mu_);
    return jobs_.size() + full_.size();
}

void WorkPool::Work() {
    // Hashing gives way to the threads that answer requests.
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 10);
    for (;;) {
        Job* job;
        Waiter* roomFor = nullptr;
        {
            std::unique_lock lk(mu_);
            work_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = jobs_.front();
            jobs_.pop_front();
            if (!full_.empty()) {
                roomFor = full_.front();
                full_.pop_front();
            }
        }
        if (roomFor) Resume(*roomFor);
        (*job->fn)();
        Waiter* w = job->waiter;
        delete job;
        Resume(*w);
    }
}

}  // namespace taskUtil
