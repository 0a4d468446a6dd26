#include "center/common/rabbitmq/inbox.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tessel/taskUtil/fdLoop.h"

namespace rabbitmq {
namespace {

TEST(Inbox, ClaimedDeliveriesOutliveTheirConnection) {
    Inbox in;
    in.Push({1, 1, "a"});
    in.Push({2, 1, "bbbb"});
    in.Push({3, 1, "c"});
    EXPECT_EQ(in.Claim(0, 10), "a");
    EXPECT_EQ(in.Claim(1, 3), std::nullopt);  // longer than the room: not promised
    EXPECT_EQ(in.Claim(3, 10), std::nullopt);
    in.Push({1, 2, "d"});
    in.DropBefore(2);  // a reconnect: the broker sends the unclaimed ones again
    ASSERT_EQ(in.Size(), 2u);
    Delivery d;
    ASSERT_TRUE(in.TryPop(d));
    EXPECT_EQ(d.body, "a");
    // The claim was used up by the take: what comes now is dropped like any other.
    in.Push({4, 2, "e"});
    in.DropBefore(3);
    EXPECT_EQ(in.Size(), 0u);

    in.Push({1, 3, "f"});
    in.Push({2, 3, "g"});
    EXPECT_EQ(in.Claim(1, 10), "g");  // claims the one before it as well
    in.DropBefore(4);
    EXPECT_EQ(in.Size(), 2u);
    // Both are marked: the consumer knows which may have run before their turn.
    ASSERT_TRUE(in.TryPop(d));
    EXPECT_TRUE(d.claimed);
    ASSERT_TRUE(in.TryPop(d));
    EXPECT_TRUE(d.claimed);
    in.Push({5, 4, "h"});
    in.DropBefore(5);
    EXPECT_EQ(in.Size(), 0u);
}

TEST(Inbox, ARedeliveredOneIsNeverClaimed) {
    // It may be the copy of a statement already sent ahead: it waits for its own turn.
    Inbox in;
    in.Push({1, 1, "a"});
    in.Push({2, 1, "b", true});
    in.Push({3, 1, "c"});
    EXPECT_EQ(in.Claim(0, 10), "a");
    EXPECT_EQ(in.Claim(1, 10), std::nullopt);
    in.DropBefore(2);
    Delivery d;
    ASSERT_TRUE(in.TryPop(d));
    EXPECT_TRUE(d.claimed);
    EXPECT_EQ(in.Size(), 0u);
}

TEST(Inbox, AFiberWaitingForDeliveriesParksAndEachPushWakesIt) {
    // Two inboxes, one loop thread: while one consumer waits, the other goes on, and pushes
    // from the loop itself and from another thread both reach the one waiting.
    Inbox first, second;
    taskUtil::FdLoop loop;
    std::vector<std::string> trace;
    std::thread pusher;
    loop.Run({[&] {
                  trace.push_back(first.Pop().body);
                  trace.push_back(first.Pop().body);
                  loop.Stop();
              },
              [&] {
                  second.Push({1, 1, "s"});
                  trace.push_back(second.Pop().body);
                  first.Push({1, 1, "a"});  // from the loop's own thread
                  pusher = std::thread([&] { first.Push({2, 1, "b"}); });
              }},
             nullptr);
    pusher.join();
    EXPECT_EQ(trace, (std::vector<std::string>{"s", "a", "b"}));
}

// A consumer waiting for its next delivery also wakes when a held acknowledgement is released
// (Nudge); while stopping it takes only what was promised to it.
TEST(Inbox, NudgeEndsAWaitAndOnlyClaimedOnesArePoppedForTheStop) {
    Inbox in;
    Delivery d;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        in.Nudge();
    });
    EXPECT_FALSE(in.PopOrNudged(d));
    t.join();
    in.Nudge();  // a nudge with nobody waiting is kept for the next wait
    in.Push({1, 1, "a"});
    EXPECT_FALSE(in.PopOrNudged(d));
    ASSERT_TRUE(in.PopOrNudged(d));
    EXPECT_EQ(d.body, "a");

    in.Push({2, 1, "b"});
    in.Push({3, 1, "c"});
    EXPECT_FALSE(in.TryPopClaimed(d));
    EXPECT_EQ(in.Claim(0, 10), "b");
    ASSERT_TRUE(in.TryPopClaimed(d));
    EXPECT_EQ(d.body, "b");
    EXPECT_FALSE(in.TryPopClaimed(d));
    EXPECT_EQ(in.Size(), 1u);
}

}  // namespace
}  // namespace rabbitmq
