#include "center/common/rabbitmq/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace rabbitmq {
namespace {

// A loopback listener on a port of its own; closing it leaves a port where nothing listens.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

TEST(Dial, ConnectsNonBlockingOrNamesTheReason) {
    Listener l;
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
