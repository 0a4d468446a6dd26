#include "center/common/rabbitmq/dial.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/loopbackListener.h"

namespace rabbitmq {
namespace {

TEST(Dial, ConnectsNonBlockingOrNamesTheReason) {
    support::LoopbackListener l;
    auto fd = Dial("127.0.0.1", l.port, std::chrono::seconds(2));
    ASSERT_TRUE(fd.Ok()) << fd.Err().Text();
    // The library reads with zero time-outs: a blocking socket would hang its reads.
    EXPECT_TRUE(::fcntl(fd.Value(), F_GETFL) & O_NONBLOCK);
    ::close(fd.Value());

    l.Close();
    // A failure hands out no socket: the result holds only the reason.
    auto refused = Dial("127.0.0.1", l.port, std::chrono::seconds(2));
    ASSERT_FALSE(refused.Ok());
    EXPECT_TRUE(refused.Err().IsFault());
    EXPECT_EQ(refused.Err().Text(), "connect: connection refused");
}

}  // namespace
}  // namespace rabbitmq
