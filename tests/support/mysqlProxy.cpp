/*
 * Relays TCP connections to the test server with one accepting thread and two copying threads per
 * connection, one for each direction. AcceptLoop opens the server side and records both sockets in
 * fds_ under mu_; Relay copies the bytes and can edit the server's first chunk. Recorded sockets
 * are shut down to wake blocked threads but closed only after those threads are joined, so no
 * descriptor number is reused while a thread still holds it.
 */
#include "tests/support/mysqlProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/services.h"

namespace support {
namespace {

// The caller owns the returned socket; -1 means the connection failed and nothing is left open.
int Connect(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error return instead of a SIGPIPE that would end the test process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

MysqlProxy::MysqlProxy(const std::string& listenHost, bool hideTls) : host_(listenHost), hideTls_(hideTls) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, listenHost.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("MysqlProxy: cannot listen on " + listenHost);
    // Bound with port 0, the socket gets a free port from the system. It is read before the thread
    // starts, so Port and Dsn work as soon as the constructor returns.
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

MysqlProxy::~MysqlProxy() {
    // Set before the shutdown that wakes accept4, so the loop sees it and returns. Once the
    // acceptor is joined, nothing can add to fds_ or threads_.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    {
        std::lock_guard lk(mu_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
}

std::string MysqlProxy::Dsn(const std::string& user, const std::string& password, const std::string& database,
                            const std::string& options) const {
    return user + ":" + password + "@tcp(" + host_ + ":" + std::to_string(port_) + ")/" + database + "?" + options;
}

void MysqlProxy::Cut(bool cut) {
    cut_ = cut;
    // Going back to false only lets new connections in; those already broken stay broken.
    if (!cut) return;
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

void MysqlProxy::AcceptLoop() {
    MysqlConfig server = MysqlEnv();
    for (;;) {
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 || stopping_) {
            if (client >= 0) ::close(client);
            return;
        }
        if (cut_) {
            ::close(client);
            continue;
        }
        int upstream = Connect(server.host, server.port);
        if (upstream < 0) {
            ::close(client);
            continue;
        }
        std::lock_guard lk(mu_);
        fds_.push_back(client);
        fds_.push_back(upstream);
        threads_.emplace_back([this, client, upstream] { Relay(client, upstream, false); });
        threads_.emplace_back([this, client, upstream] { Relay(upstream, client, hideTls_); });
    }
}

// Copies one direction until its end. The server's first packet is its greeting: protocol
// version, a NUL-ended server version, a 4-byte thread id, 8 bytes of scramble, a filler, then
// the low two bytes of the capabilities, where CLIENT_SSL is 0x0800.
void MysqlProxy::Relay(int from, int to, bool greeting) {
    char buf[16384];
    bool first = true;
    for (;;) {
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        // The end of one direction is passed on by the half-close after the loop, while the other
        // direction may go on.
        if (n <= 0) break;
        if (first && greeting) {
            size_t at = 5;  // the 4-byte packet header, then the protocol version
            while (at < size_t(n) && buf[at] != 0) ++at;
            // With server version "10.6" the NUL is at 9, so caps is 9 + 1 + 4 + 8 + 1 = 23. The
            // field is little-endian, so bit 0x0800 is 0x08 in byte 24.
            size_t caps = at + 1 + 4 + 8 + 1;
            if (caps + 1 < size_t(n)) buf[caps + 1] = char(buf[caps + 1] & ~0x08);
        }
        first = false;
        if (!SendAll(to, buf, size_t(n))) break;
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace support
