// A loopback TCP relay in front of the test MariaDB: a server seen under another address, or
// one that does not offer TLS (its greeting without the SSL capability), for TLS tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class MysqlProxy {
public:
    /// Listens on listenHost (a loopback address) at a free port and relays each connection to
    /// the test server (MysqlEnv). hideTls: the server's greeting goes out with CLIENT_SSL cleared.
    MysqlProxy(const std::string& listenHost, bool hideTls);
    ~MysqlProxy();
    MysqlProxy(const MysqlProxy&) = delete;
    MysqlProxy& operator=(const MysqlProxy&) = delete;

    int Port() const { return port_; }
    /// cut: every relayed connection is broken and new ones are closed at once, as when the
    /// server is out of reach; false: connections are relayed again.
    void Cut(bool cut);
    /// user:password@tcp(host:port)/database?options through the relay.
    std::string Dsn(const std::string& user, const std::string& password, const std::string& database,
                    const std::string& options) const;

private:
    void AcceptLoop();
    void Relay(int from, int to, bool greeting);

    std::string host_;
    bool hideTls_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cut_{false};
    std::mutex mu_;
    std::vector<int> fds_;  // open relay sockets, shut down on destruction
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace support
