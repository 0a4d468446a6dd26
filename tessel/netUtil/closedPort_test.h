// A loopback address where a connection is refused: the port is bound, so nothing else takes
// it while a test runs, but never listened on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace netUtil::testing {

class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    /// "127.0.0.1:<port>"
    const std::string& Address() const { return address_; }

private:
    int fd_;
    std::string address_;
};

}  // namespace netUtil::testing
