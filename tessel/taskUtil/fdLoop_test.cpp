/*
 * Drives three fibers on one loop in the test's own thread: one waits for a byte on a pipe, one
 * for 20 ms, one only for the loop's next poll. The timer fiber starts the writer thread, whose
 * byte lets the reader finish and stop the loop, so the expected trace follows from that chain.
 */
#include "tessel/taskUtil/fdLoop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tessel/taskUtil/fiber.h"

namespace {

TEST(FdLoop, FibersWaitOnSocketsAndTimeWhileTheThreadRunsTheOthers) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(taskUtil::CanWaitFd());
    taskUtil::FdLoop loop;
    std::vector<std::string> trace;  // written on the loop's thread only
    short seenOnPipe = 0, seenOnTimer = -1;
    int localAfterWait = 0;
    std::thread writer;

    loop.Run(
        {
            [&] {
                trace.push_back("reader waits");
                seenOnPipe = taskUtil::WaitFd(p[0], POLLIN, 5000);
                char c = 0;
                EXPECT_EQ(read(p[0], &c, 1), 1);
                trace.push_back(std::string("reader got ") + c);
                // The other two fibers have ended by now; one still parked when Run returns would
                // stay parked.
                loop.Stop();
            },
            [&] {
                taskUtil::TaskLocal<int>() = 3;
                trace.push_back("timer waits");
                seenOnTimer = taskUtil::WaitFd(-1, 0, 20);
                trace.push_back("timer woke");
                // Work from another thread reaches the loop while it sleeps on the pipe.
                writer = std::thread([&] {
                    loop.Post([&] { trace.push_back("posted"); });
                    // Keeps the byte behind the posted function, so that "posted" enters the trace
                    // first.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    EXPECT_EQ(write(p[1], "x", 1), 1);
                });
            },
            [&] {
                taskUtil::TaskLocal<int>() = 7;
                // A zero timeout still parks: the deadline is due at the next poll, which wakes
                // the fiber with 0 events.
                taskUtil::WaitFd(-1, 0, 0);
                localAfterWait = taskUtil::TaskLocal<int>();
            },
        },
        nullptr);
    writer.join();

    EXPECT_EQ(trace, (std::vector<std::string>{"reader waits", "timer waits", "timer woke", "posted", "reader got x"}));
    EXPECT_TRUE(seenOnPipe & POLLIN);
    EXPECT_EQ(seenOnTimer, 0);
    // Each fiber has its own slot, and the thread's is apart from them.
    EXPECT_EQ(localAfterWait, 7);
    EXPECT_EQ(taskUtil::TaskLocal<int>(), 0);
    EXPECT_FALSE(taskUtil::CanWaitFd());
    close(p[0]);
    close(p[1]);
}

}  // namespace
