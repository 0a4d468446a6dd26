// A thread that runs fibers which wait on sockets: one thread can then drive several peers
// (database connections, a broker) at once, sleeping only when none of them has anything ready,
// while the code on each fiber stays synchronous.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace taskUtil {

class Fiber;

class FdLoop {
public:
    FdLoop();
    ~FdLoop();
    FdLoop(const FdLoop&) = delete;
    FdLoop& operator=(const FdLoop&) = delete;

    /// The loop running on the calling thread, if any.
    static FdLoop* Current();

    /// From any thread: fn runs on the loop's thread, outside fibers, on its next turn.
    void Post(std::function<void()> fn);
    /// Runs on the calling thread until Stop. Starts each of fibers on a fiber of its own;
    /// beforeSleep runs whenever no work is ready, before the thread waits.
    void Run(std::vector<std::function<void()>> fibers, std::function<void()> beforeSleep);
    /// From any thread: Run returns after its current turn. Fibers still parked then are left
    /// parked, with their stacks: a loop is stopped once its fibers are done.
    void Stop();

private:
    friend short WaitFd(int fd, short events, int timeoutMs);
    using Clock = std::chrono::steady_clock;
    struct Waiter {
        int fd;
        short events;
        Clock::time_point deadline;  // max(): none
        Fiber* fiber;
        short* revents;
    };

    void TakePosted();
    // Wakes the fibers whose sockets are ready or whose time is up; block: waits for one first.
    void Poll(bool block);

    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sleeping_{false};
    std::mutex mu_;
    std::vector<std::function<void()>> posted_;  // from other threads
    // The loop thread's own.
    std::deque<std::function<void()>> ready_;
    std::vector<Waiter> waiters_;
    std::vector<pollfd> pollfds_;
    std::vector<Fiber*> woken_;
};

/// How a loop other than FdLoop watches sockets for its fibers: arranges for done(events seen,
/// 0 when timeoutMs ran out) to run later on this thread, outside fibers.
using FdWatch = std::function<void(int fd, short events, int timeoutMs, std::function<void(short)> done)>;
/// Set by such a loop on its own thread (null: none).
void SetThreadFdWatch(FdWatch watch);
/// Called before a socket that fibers waited on is closed: a loop that keeps it watched between
/// waits lets it go, so that a new socket given the same number is not taken for it.
void ForgetFd(int fd);

/// True when the caller runs on a fiber of a loop that watches sockets (an FdLoop, or one that
/// set SetThreadFdWatch), so WaitFd can park it.
bool CanWaitFd();
/// Parks the calling fiber until fd reports one of events (POLLIN, POLLOUT, ...) or timeoutMs
/// passes (negative: no limit); a negative fd waits for the time alone. Returns the events seen,
/// 0 when the time ran out. Only where CanWaitFd() holds.
short WaitFd(int fd, short events, int timeoutMs);

}  // namespace taskUtil
