// Tests only: a tiny HTTP/1.1 server on 127.0.0.1 that records what it receives and answers
// as the test's handler says (or never answers). One thread per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace webUtil::testing {

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names as they arrived
    std::string body;
    int connection = 0;  // 1-based number of the connection it came on

    /// The first value of a header, matched exactly by name; empty when absent.
    std::string Header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return {};
    }
    // Compares byte for byte, so "content-type" does not match "Content-Type" and a test can check
    // the exact spelling sent.
    bool HasHeaderNamed(const std::string& name) const {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    }
};

struct Response {
    int status = 200;
    std::string body;
    /// Announce this many more body bytes than are sent, then close the connection (or hang).
    size_t missingBytes = 0;
    /// Hold the connection open until Release() or the server stops: without missingBytes
    /// nothing is answered at all, with it after the head and the partial body.
    bool hang = false;
};

// One acceptor thread starts a worker for each connection; the worker reads a request, calls the
// handler, records the request and answers, then waits for the next one on the same connection.
// mu_ guards the request list, the open descriptors, the counter and both flags. cv_ signals a
// newly recorded request as well as the flags that end a hang.
class FakeHttpServer {
public:
    using Handler = std::function<Response(const Request&)>;

    // The handler runs on the worker threads, so it can be called for several connections at once.
    // An empty handler answers 200 with no body.
    explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port; getsockname reads it back before the
        // constructor returns.
        a.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started in the body, when all members exist: mu_ and open_ are declared after acceptor_,
        // so a start in the initialiser list could use them too early.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~FakeHttpServer() { Stop(); }

    void Stop() {
        {
            std::lock_guard lk(mu_);
            // The destructor calls Stop again after an explicit Stop; joining a thread twice would
            // throw.
            if (stopped_) return;
            stopped_ = true;
            // shutdown wakes a worker blocked in recv but leaves the descriptor open, because
            // closing it is the job of closeConn.
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
        }
        // The lock is free again here, since acceptLoop, hang and closeConn need it to finish.
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        // Once the acceptor has ended, no worker can be added, so the loop below may walk workers_
        // without the lock.
        acceptor_.join();
        ::close(fd_);
        for (auto& t : workers_) t.join();
    }

    /// Lets every hanging connection go (it is closed without an answer).
    void Release() {
        std::lock_guard lk(mu_);
        // Never reset, so a reply that hangs after this call is closed without waiting.
        released_ = true;
        cv_.notify_all();
    }

    int Port() const { return port_; }
    std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<Request> Requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }
    int Connections() const {
        std::lock_guard lk(mu_);
        return connections_;
    }
    /// Connections accepted and not yet closed by either side.
    int OpenConnections() const {
        std::lock_guard lk(mu_);
        return int(open_.size());
    }
    /// Waits until at least n requests have arrived.
    bool WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
        std::unique_lock lk(mu_);
        // False when the limit passes first. A request counts only after its handler has returned.
        return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
    }

private:
    void acceptLoop() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            // accept fails once Stop has shut fd_ down, which ends this thread.
            if (c < 0) return;
            std::lock_guard lk(mu_);
            // A connection can arrive just as Stop runs. Stop has then already gone through open_,
            // so nothing would wake a worker started now and the join would block.
            if (stopped_) {
                ::close(c);
                return;
            }
            int id = ++connections_;
            open_.push_back(c);
            workers_.emplace_back([this, c, id] { serve(c, id); });
        }
    }

    static bool sendAll(int c, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            // send may take only part of the data, so off advances by what it took. MSG_NOSIGNAL
            // makes a vanished client an error return instead of a SIGPIPE that would end the test
            // program.
            ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }

    // Reads until buf holds at least want bytes; false on end of stream.
    static bool readMore(int c, std::string& buf) {
        char tmp[4096];
        // One recv per call, so callers loop until they have enough.
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, size_t(n));
        return true;
    }

    void serve(int c, int id) {
        // Lives as long as the connection: bytes read beyond one request stay here for the next.
        std::string buf;
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos)
                if (!readMore(c, buf)) return closeConn(c);
            Request req;
            req.connection = id;
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t pos = head.find("\r\n");
            std::string line = head.substr(0, pos);
            size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
            req.method = line.substr(0, s1);
            // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so the target is the 2 characters
            // from 5.
            req.target = line.substr(s1 + 1, s2 - s1 - 1);
            size_t contentLength = 0;
            bool close = false;
            // pos stands on the CRLF before the next header line. A head without headers has none,
            // so the loop is skipped.
            while (pos != std::string::npos) {
                size_t next = head.find("\r\n", pos + 2);
                std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                pos = next;
                size_t colon = h.find(':');
                if (colon == std::string::npos) continue;
                std::string name = h.substr(0, colon), value = h.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                if (strcasecmp(name.c_str(), "Content-Length") == 0) contentLength = std::stoul(value);
                if (strcasecmp(name.c_str(), "Connection") == 0 && strcasecmp(value.c_str(), "close") == 0)
                    close = true;
                req.headers.emplace_back(std::move(name), std::move(value));
            }
            while (buf.size() < contentLength)
                if (!readMore(c, buf)) return closeConn(c);
            req.body = buf.substr(0, contentLength);
            buf.erase(0, contentLength);

            // Called without mu_, so a handler may use Requests or Release itself, and a slow one
            // does not hold up other connections.
            Response res = handler_ ? handler_(req) : Response{};
            {
                // Recorded before anything is sent, so a client that has its reply finds the
                // request in Requests().
                std::lock_guard lk(mu_);
                requests_.push_back(req);
            }
            cv_.notify_all();
            if (res.hang && !res.missingBytes) return hang(c);
            // With a 5-byte body and missingBytes 10 the head announces 15 bytes and only 5
            // follow.
            std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\nContent-Length: " +
                              std::to_string(res.body.size() + res.missingBytes) + "\r\n";
            if (close || res.missingBytes) out += "Connection: close\r\n";
            out += "\r\n" + res.body;
            if (!sendAll(c, out)) return closeConn(c);
            // Reached only with missingBytes set; a plain hang has returned above.
            if (res.hang) return hang(c);
            if (close || res.missingBytes) return closeConn(c);
        }
    }

    void hang(int c) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopped_ || released_; });
        // closeConn locks mu_ itself, and std::mutex is not recursive.
        lk.unlock();
        closeConn(c);
    }

    void closeConn(int c) {
        // Closing and removing are one step under the lock. Otherwise a new connection could get
        // the same descriptor number in between, and its entry would be erased too.
        std::lock_guard lk(mu_);
        ::close(c);
        open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Request> requests_;
    std::vector<int> open_;
    int connections_ = 0;
    bool stopped_ = false;
    bool released_ = false;
};

}  // namespace webUtil::testing
