/*
 * Reports the service's state to systemd: ready, stopping, and watchdog pings for as long as the
 * joined loops keep beating. KeepAlive and KeepAliveFiber each take a slot in one shared
 * Heartbeats and beat it every period, the first from an asio timer, the second from a fiber that
 * waits on an event descriptor. The beat that completes a round sends the ping. Stopping sets
 * g_stopping, makes the descriptor readable and cancels the timers, which ends both kinds of
 * beating.
 */
#include "tessel/notifyUtil/notifyUtil.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tessel/taskUtil/fdLoop.h"

namespace notifyUtil {
namespace {

namespace asio = boost::asio;

std::atomic<bool> g_ready{false};
std::atomic<bool> g_stopping{false};

Heartbeats& Beats() {
    static auto* beats = new Heartbeats([] { sd_notify(0, "WATCHDOG=1"); });
    return *beats;
}

// Readable once the stop has begun: wakes the watchdog fibers, which then return.
int StopFd() {
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

// The timers of KeepAlive, cancelled when the stop begins.
std::mutex g_timersMu;
std::vector<std::weak_ptr<asio::steady_timer>> g_timers;

void Arm(std::shared_ptr<asio::steady_timer> timer, size_t slot, std::chrono::microseconds period) {
    timer->expires_after(period);
    timer->async_wait([timer, slot, period](const boost::system::error_code& ec) {
        // The flag is checked besides the error code because a cancel cannot call back a handler
        // that is already queued with success. Returning here drops the handler's reference to the
        // timer, which g_timers holds only weakly.
        if (ec || g_stopping.load()) return;
        Beats().Beat(slot);
        Arm(timer, slot, period);
    });
}

}  // namespace

size_t Heartbeats::Join() {
    std::lock_guard lk(mu_);
    beaten_.push_back(false);
    ++waiting_;
    return beaten_.size() - 1;
}

void Heartbeats::Beat(size_t slot) {
    {
        std::lock_guard lk(mu_);
        if (slot >= beaten_.size()) return;
        if (!beaten_[slot]) {
            beaten_[slot] = true;
            --waiting_;
        }
        if (waiting_ > 0) return;
        std::fill(beaten_.begin(), beaten_.end(), false);
        waiting_ = beaten_.size();
    }
    // Called after the lock is released, so a slow ping does not hold up the beats of other loops.
    ping_();
}

void Ready() {
    if (!g_ready.exchange(true)) sd_notify(0, "READY=1");
}

void Stopping() {
    if (g_stopping.exchange(true)) return;
    sd_notify(0, "STOPPING=1");
    uint64_t one = 1;
    // The descriptor is not read by the fibers, so it stays readable and also wakes one that
    // starts waiting later.
    [[maybe_unused]] ssize_t n = write(StopFd(), &one, sizeof one);
    std::lock_guard lk(g_timersMu);
    for (auto& weak : g_timers) {
        // Cancelled on its own loop: a timer is not safe to touch from another thread.
        if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    g_timers.clear();
}

std::chrono::microseconds WatchdogPeriod() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(usec / 2);
}

void KeepAlive(asio::io_context& ctx) {
    auto period = WatchdogPeriod();
    if (period.count() == 0) return;
    auto timer = std::make_shared<asio::steady_timer>(ctx);
    {
        // Under the lock: a stop that began meanwhile either is seen here or cancels this timer.
        std::lock_guard lk(g_timersMu);
        if (g_stopping.load()) return;
        g_timers.push_back(timer);
    }
    // The slot is taken only past the stop check: a slot that never beats would hold back the ping
    // for all loops.
    Arm(timer, Beats().Join(), period);
}

void KeepAliveFiber() {
    auto period = WatchdogPeriod();
    if (period.count() == 0) return;
    size_t slot = Beats().Join();
    // Cut to whole milliseconds, but at least 1: a period of 500 microseconds would otherwise give
    // 0.
    int ms = std::max<int>(1, static_cast<int>(period.count() / 1000));
    while (!g_stopping.load()) {
        if (taskUtil::WaitFd(StopFd(), POLLIN, ms) != 0) return;
        Beats().Beat(slot);
    }
}

}  // namespace notifyUtil
