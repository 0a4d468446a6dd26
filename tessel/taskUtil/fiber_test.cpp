/*
 * Plays the event loop by hand: a deque takes what the post function receives, and the test calls
 * the entry itself. Of three fibers the middle one ends at once; the other two park and are woken
 * in reverse order.
 */
#include "tessel/taskUtil/fiber.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

TEST(Fiber, ParksOnlyWhereTheThreadHasALoopAndEndsInTheOrderWoken) {
    // Without a loop nothing may park: code runs straight through.
    EXPECT_FALSE(taskUtil::Later([] {}));
    bool sawFiber = true;
    EXPECT_TRUE(taskUtil::RunOnFiber([&] { sawFiber = taskUtil::CurrentFiber() != nullptr; }, nullptr));
    EXPECT_FALSE(sawFiber);

    std::deque<std::function<void()>> loop;
    taskUtil::SetThreadLoop([&](std::function<void()> fn) { loop.push_back(std::move(fn)); });
    std::vector<std::string> trace;
    std::vector<taskUtil::Fiber*> parked;
    for (int i = 0; i < 3; ++i) {
        bool ended = taskUtil::RunOnFiber(
            [&, i] {
                trace.push_back("start " + std::to_string(i));
                if (i == 1) return;  // ends without parking
                parked.push_back(taskUtil::CurrentFiber());
                taskUtil::Park();
                trace.push_back("woken " + std::to_string(i));
            },
            [&, i] { trace.push_back("done " + std::to_string(i)); });
        EXPECT_EQ(ended, i == 1);
    }
    EXPECT_EQ(taskUtil::CurrentFiber(), nullptr);
    ASSERT_EQ(parked.size(), 2u);
    // Fiber 1 never parked, so parked[1] is fiber 2. Wake calls done before it returns, which puts
    // "done 2" ahead of "woken 0".
    EXPECT_TRUE(taskUtil::Later([&] {
        taskUtil::Wake(parked[1]);
        taskUtil::Wake(parked[0]);
    }));
    ASSERT_EQ(loop.size(), 1u);
    loop.front()();
    // The post function holds loop by reference and must not outlive it.
    taskUtil::SetThreadLoop(nullptr);
    // done runs only for fibers that parked, once each has ended.
    EXPECT_EQ(trace, (std::vector<std::string>{"start 0", "start 1", "start 2", "woken 2", "done 2", "woken 0",
                                               "done 0"}));
}

}  // namespace
