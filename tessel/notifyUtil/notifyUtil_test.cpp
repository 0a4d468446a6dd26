#include "tessel/notifyUtil/notifyUtil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tessel/taskUtil/fdLoop.h"

namespace notifyUtil {
namespace {

using namespace std::chrono_literals;

TEST(Heartbeats, PingsOnlyOnceEveryLoopHasBeaten) {
    int pings = 0;
    Heartbeats beats([&] { ++pings; });
    size_t a = beats.Join(), b = beats.Join();
    struct Step {
        size_t slot;
        int pingsAfter;
    };
    // b stalls for a while: a's repeated beats must not stand in for it.
    const std::vector<Step> steps = {{a, 0}, {a, 0}, {a, 0}, {b, 1}, {b, 1}, {a, 2}, {a, 2}, {b, 3}};
    for (size_t i = 0; i < steps.size(); ++i) {
        beats.Beat(steps[i].slot);
        EXPECT_EQ(pings, steps[i].pingsAfter) << "after step " << i;
    }
    // A loop that joins later is waited for from then on.
    size_t c = beats.Join();
    beats.Beat(a);
    beats.Beat(b);
    EXPECT_EQ(pings, 3);
    beats.Beat(c);
    EXPECT_EQ(pings, 4);
}

// A datagram socket standing in for the service manager's, named in NOTIFY_SOCKET.
class ManagerSocket {
public:
    ManagerSocket() {
        char tmpl[] = "/tmp/notifyUtil-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
        setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~ManagerSocket() {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
        std::filesystem::remove_all(dir_);
    }
    // The next message, empty when none comes within timeout.
    std::string Next(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
        char buf[512];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }

private:
    std::string dir_, path_;
    int fd_ = -1;
};

TEST(Notify, ReadyOnceWatchdogFromEachLoopStoppingEndsTheirTimers) {
    ManagerSocket manager;
    setenv("WATCHDOG_USEC", "100000", 1);
    EXPECT_EQ(WatchdogPeriod(), 50ms);

    Ready();
    Ready();
    EXPECT_EQ(manager.Next(1s), "READY=1");

    // An io_context kept busy only by its watchdog timer, and an FdLoop with the watchdog fiber.
    boost::asio::io_context ctx;
    KeepAlive(ctx);
    std::thread asioThread([&] { ctx.run(); });
    taskUtil::FdLoop loop;
    std::thread fdThread([&] { loop.Run({[] { KeepAliveFiber(); }}, [] {}); });

    std::vector<std::string> seen;
    auto until = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < until) {
        if (auto m = manager.Next(200ms); !m.empty()) seen.push_back(m);
    }
    // About one ping per 50 ms; a loaded machine may lose some, never all.
    EXPECT_GE(seen.size(), 3u);
    for (const auto& m : seen) EXPECT_EQ(m, "WATCHDOG=1");  // no second READY=1 either

    Stopping();
    // The timer is cancelled, so run() returns; the fiber returns, so the loop can be stopped.
    asioThread.join();
    std::string m;
    do {
        m = manager.Next(1s);
    } while (m == "WATCHDOG=1");
    EXPECT_EQ(m, "STOPPING=1");
    loop.Stop();
    fdThread.join();
    EXPECT_EQ(manager.Next(300ms), "") << "nothing after the stop began";
    unsetenv("WATCHDOG_USEC");
}

TEST(Notify, NoWatchdogAskedNothingStarted) {
    ManagerSocket manager;
    unsetenv("WATCHDOG_USEC");
    EXPECT_EQ(WatchdogPeriod(), 0us);
    boost::asio::io_context ctx;
    KeepAlive(ctx);
    EXPECT_EQ(ctx.run_for(200ms), 0u) << "no timer was armed";
    // A watchdog meant for another process is not ours to serve.
    setenv("WATCHDOG_USEC", "100000", 1);
    setenv("WATCHDOG_PID", "1", 1);
    EXPECT_EQ(WatchdogPeriod(), 0us);
    unsetenv("WATCHDOG_PID");
    unsetenv("WATCHDOG_USEC");
    // Without NOTIFY_SOCKET nothing is sent at all.
    unsetenv("NOTIFY_SOCKET");
    Ready();
    Stopping();
    EXPECT_EQ(manager.Next(200ms), "");
}

}  // namespace
}  // namespace notifyUtil
