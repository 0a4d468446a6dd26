// A loopback listener on a port of its own that never answers: connections wait in its backlog.
// Closing it leaves a port where nothing listens. Header-only, so unit tests may use it too.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace support {

struct LoopbackListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    LoopbackListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    ~LoopbackListener() { Close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace support
