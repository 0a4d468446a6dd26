/*
 * Opens a TCP connection by looking the host up and trying the found addresses one after another
 * until one connects. Each attempt uses a non-blocking socket, so that a deadline shared by the
 * attempts can cut its wait short. Sockets of failed attempts are closed here; the connected one
 * passes to the caller, who must close it.
 */
#include "center/common/rabbitmq/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tessel/fileUtil/fileUtil.h"

namespace rabbitmq {
namespace {

using Clock = std::chrono::steady_clock;

// 0 once connected, else the errno of the failure.
int ConnectOne(int fd, const addrinfo& a, Clock::time_point deadline) {
    if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    // The time left is worked out anew on each round, so signals that interrupt poll don't
    // lengthen the wait.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative timeout would make poll wait without end.
        if (left <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return ETIMEDOUT;
        // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded (0) or
        // why not.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

}  // namespace

errorUtil::Result<int> Dial(const std::string& host, int port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        return errorUtil::Error::Unreachable("lookup " + host + ": " + gai_strerror(rc));
    }
    // With 2 s and a first address that uses up 1.5, the second has 0.5 left.
    const auto deadline = Clock::now() + timeout;
    std::string reason = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            reason = "socket: " + fileUtil::ErrnoReason(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int err = ConnectOne(s, *a, deadline);
        if (err == 0) {
            ::freeaddrinfo(found);
            return s;
        }
        reason = err == ETIMEDOUT ? "i/o timeout" : "connect: " + fileUtil::ErrnoReason(err);
        ::close(s);
    }
    ::freeaddrinfo(found);
    return errorUtil::Error::Unreachable(reason);
}

}  // namespace rabbitmq
