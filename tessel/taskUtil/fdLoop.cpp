#include "tessel/taskUtil/fdLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "tessel/taskUtil/fiber.h"

namespace taskUtil {
namespace {
thread_local FdLoop* t_loop = nullptr;
thread_local FdWatch t_watch;
}  // namespace

FdLoop::FdLoop() {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

FdLoop::~FdLoop() { ::close(wakeFd_); }

FdLoop* FdLoop::Current() { return t_loop; }

void FdLoop::Post(std::function<void()> fn) {
    if (t_loop == this) {
        ready_.push_back(std::move(fn));
        return;
    }
    {
        std::lock_guard lk(mu_);
        posted_.push_back(std::move(fn));
    }
    // The loop checks posted_ under the lock after it says it sleeps, so one of the two sees the other.
    if (sleeping_.load()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
    }
}

void FdLoop::Stop() {
    stop_.store(true);
    Post([] {});
    // Also from a fiber of this loop: the posted no-op may run in the same turn, and the poll
    // after it must not sleep past the stop.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

void FdLoop::TakePosted() {
    std::vector<std::function<void()>> posted;
    {
        std::lock_guard lk(mu_);
        posted.swap(posted_);
    }
    for (auto& fn : posted) ready_.push_back(std::move(fn));
}

void FdLoop::Run(std::vector<std::function<void()>> fibers, std::function<void()> beforeSleep) {
    FdLoop* outer = t_loop;
    t_loop = this;
    SetThreadLoop([this](std::function<void()> fn) { ready_.push_back(std::move(fn)); });
    for (auto& fn : fibers) ready_.push_back([fn = std::move(fn)] { RunOnFiber(fn, nullptr); });
    while (!stop_.load()) {
        TakePosted();
        while (!ready_.empty()) {
            std::function<void()> fn = std::move(ready_.front());
            ready_.pop_front();
            fn();
        }
        if (ready_.empty() && beforeSleep) beforeSleep();
        TakePosted();
        // With work ready the sockets are only looked at, so no waiter is passed over for long.
        bool block = ready_.empty();
        if (block || !waiters_.empty()) Poll(block);
    }
    SetThreadLoop(nullptr);
    t_loop = outer;
}

void FdLoop::Poll(bool block) {
    pollfds_.clear();
    pollfds_.push_back({wakeFd_, POLLIN, 0});
    auto deadline = Clock::time_point::max();
    for (const Waiter& w : waiters_) {
        pollfds_.push_back({w.fd, w.events, 0});
        deadline = std::min(deadline, w.deadline);
    }
    int timeout = -1;
    if (!block) {
        timeout = 0;
    } else if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    if (block) {
        sleeping_.store(true);
        std::lock_guard lk(mu_);
        if (!posted_.empty()) timeout = 0;
    }
    ::poll(pollfds_.data(), pollfds_.size(), timeout);
    sleeping_.store(false);
    if (pollfds_[0].revents) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
    }
    // Woken after the scan: a fiber that runs may wait again and add to waiters_.
    auto now = Clock::now();
    std::vector<Fiber*>& woken = woken_;
    woken.clear();
    size_t kept = 0;
    for (size_t i = 0; i < waiters_.size(); ++i) {
        Waiter& w = waiters_[i];
        short rev = pollfds_[i + 1].revents;
        if (rev || now >= w.deadline) {
            *w.revents = rev;
            woken.push_back(w.fiber);
        } else {
            waiters_[kept++] = w;
        }
    }
    waiters_.resize(kept);
    for (Fiber* f : woken) Wake(f);
}

void SetThreadFdWatch(FdWatch watch) { t_watch = std::move(watch); }

bool CanWaitFd() { return (t_loop || t_watch) && CurrentFiber(); }

short WaitFd(int fd, short events, int timeoutMs) {
    FdLoop* loop = t_loop;
    if (!loop) {
        short revents = 0;
        Fiber* f = CurrentFiber();
        t_watch(fd, events, timeoutMs, [f, &revents](short seen) {
            revents = seen;
            Wake(f);
        });
        Park();
        return revents;
    }
    auto deadline = FdLoop::Clock::time_point::max();
    if (timeoutMs >= 0) deadline = FdLoop::Clock::now() + std::chrono::milliseconds(timeoutMs);
    short revents = 0;
    loop->waiters_.push_back({fd, events, deadline, CurrentFiber(), &revents});
    Park();
    return revents;
}

}  // namespace taskUtil
