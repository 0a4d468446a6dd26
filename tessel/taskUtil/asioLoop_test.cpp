#include "tessel/taskUtil/asioLoop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/fiber.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Runs body on a fiber of an Asio loop on this thread until it ends.
void OnAsioFiber(asio::io_context& ctx, std::function<void()> body) {
    taskUtil::UseAsioLoop(ctx);
    asio::post(ctx, [&] {
        auto run = [&] { body(); };
        if (taskUtil::RunOnFiber(run, [&] { ctx.stop(); })) ctx.stop();
    });
    ctx.run();
    taskUtil::SetThreadLoop(nullptr);
    taskUtil::SetThreadFdWatch(nullptr);
}

// Reads what the socket holds, as a client library does before it waits: to the empty socket.
std::string Drain(int fd) {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, size_t(n));
    return got;
}

struct AsioWatch : ::testing::Test {
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    // Each test's loop has ended by now with the socket still registered: the registration must
    // have ended with it (the sanitizer pass shows a reactor state used after its loop).
    void TearDown() override {
        taskUtil::ForgetFd(fds[0]);
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

// A socket stays registered between waits (no re-arm per wait), so each wait must still see
// what arrives after the socket was read empty: here over many waits in a row, with the peer
// writing from another thread while the loop sleeps, and with the thread's other work meanwhile.
TEST_F(AsioWatch, EachReadWaitSeesTheNextArrivalWhileTheSocketStaysRegistered) {
    asio::io_context ctx(1);
    constexpr int kRounds = 200;
    std::vector<short> seen;
    std::string got;
    int otherWork = 0;
    std::thread peer([&] {
        for (int i = 0; i < kRounds; ++i) {
            char c = char('a' + i % 26);
            ASSERT_EQ(write(fds[1], &c, 1), 1);
            // Wait for the echo, so that each byte arrives after the reader met an empty socket.
            char back = 0;
            ASSERT_EQ(read(fds[1], &back, 1), 1);
            ASSERT_EQ(back, c);
        }
    });
    OnAsioFiber(ctx, [&] {
        while (got.size() < kRounds) {
            std::string now = Drain(fds[0]);
            for (char c : now) ASSERT_EQ(write(fds[0], &c, 1), 1);
            got += now;
            if (got.size() == kRounds) break;
            asio::post(ctx, [&] { ++otherWork; });
            seen.push_back(taskUtil::WaitFd(fds[0], POLLIN, 5000));
            if (seen.back() != POLLIN) {  // missed: the peer stops too
                shutdown(fds[0], SHUT_RDWR);
                break;
            }
        }
    });
    peer.join();
    EXPECT_EQ(got.size(), size_t(kRounds));
    for (short s : seen) EXPECT_EQ(s, POLLIN);
    EXPECT_GT(otherWork, 0);
}

// The limit of a wait: each wait runs out at its own limit, whether the waits before it on the
// same socket had longer or shorter ones, and a wait without a limit outlasts them all.
TEST_F(AsioWatch, AWaitRunsOutAtItsOwnLimitWhateverTheLimitsBeforeIt) {
    asio::io_context ctx(1);
    struct Step {
        const char* before;  // written by the peer first (null: nothing)
        int limitMs;
        short seen = -1;
        double tookMs = 0;
    };
    std::vector<Step> steps = {
        {"a", 60000},  // answered: its limit stays set for later
        {nullptr, 50},  // sooner than that
        {"b", 100},
        {nullptr, 250},  // later than the limit before it, which goes off first
        {"c", 100},
        {nullptr, -1},  // no limit: the peer writes after 250 ms
    };
    std::thread peer;
    OnAsioFiber(ctx, [&] {
        for (Step& s : steps) {
            if (s.before) {
                ASSERT_EQ(write(fds[1], s.before, 1), 1);
            }
            if (s.limitMs < 0) {
                peer = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    EXPECT_EQ(write(fds[1], "d", 1), 1);
                });
            }
            auto t0 = Clock::now();
            s.seen = taskUtil::WaitFd(fds[0], POLLIN, s.limitMs);
            s.tookMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            Drain(fds[0]);
        }
    });
    peer.join();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.limitMs);
        if (s.before) {
            EXPECT_EQ(s.seen, POLLIN);
        } else if (s.limitMs >= 0) {
            EXPECT_EQ(s.seen, 0);
            EXPECT_GE(s.tookMs, s.limitMs - 1);
            EXPECT_LT(s.tookMs, s.limitMs + 5000);
        } else {
            EXPECT_EQ(s.seen, POLLIN);
            EXPECT_GE(s.tookMs, 240);
        }
    }
}

// A write wait on a full socket ends once the peer makes room.
TEST_F(AsioWatch, AWriteWaitOnAFullSocketEndsWhenThePeerReads) {
    asio::io_context ctx(1);
    short seen = -1;
    std::thread peer;
    OnAsioFiber(ctx, [&] {
        char block[4096] = {};
        while (send(fds[0], block, sizeof block, MSG_DONTWAIT) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
        peer = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Drain(fds[1]);
        });
        seen = taskUtil::WaitFd(fds[0], POLLOUT, 5000);
    });
    peer.join();
    EXPECT_EQ(seen, POLLOUT);
}

}  // namespace
