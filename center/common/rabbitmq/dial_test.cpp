#include "center/common/rabbitmq/dial.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/loopbackListener.h"

namespace rabbitmq {
namespace {

TEST(Dial, ConnectsNonBlockingOrNamesTheReason) {
    support::LoopbackListener l;
    int fd = -1;
    auto err = Dial("127.0.0.1", l.port, std::chrono::seconds(2), fd);
    ASSERT_FALSE(err) << *err;
    // The library reads with zero time-outs: a blocking socket would hang its reads.
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ::close(fd);

    l.Close();
    fd = -1;
    err = Dial("127.0.0.1", l.port, std::chrono::seconds(2), fd);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "connect: connection refused");
    EXPECT_EQ(fd, -1);
}

}  // namespace
}  // namespace rabbitmq
