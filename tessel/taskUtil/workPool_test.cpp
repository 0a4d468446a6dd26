#include "tessel/taskUtil/workPool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tessel/taskUtil/asioLoop.h"
#include "tessel/taskUtil/fiber.h"

namespace {

using namespace std::chrono_literals;

// A fiber whose job waits in the pool parks: the loop's other work goes on meanwhile, and the
// fiber resumes on its own thread once the job has run.
TEST(WorkPool, AFiberParksWhileItsJobRunsAndTheLoopGoesOn) {
    taskUtil::WorkPool pool(1, 4);
    std::atomic<bool> release{false};
    std::vector<std::string> trace;
    std::thread::id loopThread, resumedOn;
    boost::asio::io_context ctx;
    auto guard = boost::asio::make_work_guard(ctx);  // the loop waits for the wake
    std::thread t([&] {
        taskUtil::UseAsioLoop(ctx);
        loopThread = std::this_thread::get_id();
        boost::asio::post(ctx, [&] {
            taskUtil::RunOnFiber(
                [&] {
                    pool.Run([&] {
                        while (!release) std::this_thread::sleep_for(1ms);
                    });
                    trace.push_back("job done");
                    resumedOn = std::this_thread::get_id();
                    guard.reset();
                },
                nullptr);
            trace.push_back("loop goes on");
            release = true;
        });
        ctx.run();
    });
    t.join();
    EXPECT_EQ(trace, (std::vector<std::string>{"loop goes on", "job done"}));
    EXPECT_EQ(resumedOn, loopThread);
}

// Callers beyond the queue wait for room; every job runs once, never more at once than workers.
TEST(WorkPool, CallersBeyondTheQueueWaitTheirTurn) {
    taskUtil::WorkPool pool(2, 1);
    std::atomic<int> running{0}, most{0}, done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 12; ++i)
        callers.emplace_back([&] {
            pool.Run([&] {
                int now = ++running;
                for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {}
                std::this_thread::sleep_for(2ms);
                --running;
                ++done;
            });
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(done, 12);
    EXPECT_LE(most, 2);
    EXPECT_EQ(pool.Queued(), 0u);
}

}  // namespace
