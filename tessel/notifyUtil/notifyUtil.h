// Telling the service manager (systemd, Type=notify) how the service is doing: ready, stopping,
// and alive. Every call does nothing when the manager did not ask (NOTIFY_SOCKET unset).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace notifyUtil {

/// READY=1: start-up has finished and the service does its work. Sent once; later calls do nothing.
void Ready();

/// STOPPING=1: an orderly stop has begun. Also ends the watchdog timers and fibers below, so
/// they hold no loop open while it winds down.
void Stopping();

/// How often WATCHDOG=1 must go out: half of the WATCHDOG_USEC the manager set; zero when it
/// asked for no watchdog (or asked another process).
std::chrono::microseconds WatchdogPeriod();

/// Keeps WATCHDOG=1 coming from a loop that would stall if the process hung: a timer on ctx
/// beats every period. Call on each of a server's loops before it runs; the ping goes out only
/// once every loop has beaten since the last one, so one stalled loop stops the pings.
/// Nothing when WatchdogPeriod() is zero.
void KeepAlive(boost::asio::io_context& ctx);

/// The same for a taskUtil::FdLoop: run this as one of its fibers. It beats every period and
/// returns when the stop begins, or at once when WatchdogPeriod() is zero.
void KeepAliveFiber();

/// The watchdog's bookkeeping, apart from how beats arrive and how the ping is sent.
class Heartbeats {
public:
    explicit Heartbeats(std::function<void()> ping) : ping_(std::move(ping)) {}
    /// A new loop to wait for; its slot for Beat.
    size_t Join();
    /// The loop in slot is alive; pings once every joined loop has beaten since the last ping.
    void Beat(size_t slot);

private:
    std::function<void()> ping_;
    std::mutex mu_;
    std::vector<bool> beaten_;
    size_t waiting_ = 0;  // joined loops that have not beaten since the last ping
};

}  // namespace notifyUtil
