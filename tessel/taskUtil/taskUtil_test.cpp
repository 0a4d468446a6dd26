/*
 * Checks that the task count rises with Go and TaskScope and falls when they end, and that a
 * started thread bears its name, cut to length.
 */
#include "tessel/taskUtil/taskUtil.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

TEST(TaskUtil, CountsTasksFromStartToEnd) {
    const int64_t before = taskUtil::Count();
    ASSERT_GE(before, 1);

    std::promise<void> release;
    // std::function needs a copyable callable, so the lambda holds a shared_future.
    auto released = release.get_future().share();
    taskUtil::Go("waiter", [released] { released.wait(); });
    // Counted as soon as Go returns, not only once the thread runs.
    EXPECT_EQ(taskUtil::Count(), before + 1);

    {
        taskUtil::TaskScope scope("coroutine");
        EXPECT_EQ(taskUtil::Count(), before + 2);
    }
    EXPECT_EQ(taskUtil::Count(), before + 1);

    release.set_value();
    // The detached thread lowers the count after its function returns, so this polls for about 5 s
    // (500 x 10 ms) before giving up.
    for (int i = 0; i < 500 && taskUtil::Count() != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(taskUtil::Count(), before);
}

TEST(TaskUtil, TheThreadCarriesTheTaskName) {
    // Shared, since the detached thread may still be inside set_value when get returns.
    auto seen = std::make_shared<std::promise<std::string>>();
    auto named = seen->get_future();
    taskUtil::Go("rabbitmq-consumers", [seen] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen->set_value(buf);
    });
    EXPECT_EQ(named.get(), "rabbitmq-consum");
}

}  // namespace
