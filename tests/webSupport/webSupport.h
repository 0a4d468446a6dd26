// Helpers for velmora's web end-to-end tests: the program in a scratch directory with its
// config.yaml, and a raw HTTP/1.1 client that shows exactly what the server sends.
// Header-only: the end-to-end target compiles only the tests' own sources.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/services.h"
#include "tests/support/wait.h"

namespace webSupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using support::FreePort;
using support::ReadFile;
using support::RedisAddr;

/// Creates the database the tests' velmora works in.
inline void EnsureDatabase(const std::string& db) {
    auto r = support::Sql("CREATE DATABASE IF NOT EXISTS `" + db + "`");
    if (!r.Ok()) throw std::runtime_error("mysql: " + r.error + " (start the local servers: scripts/services.sh start)");
}

inline std::string Dsn(const std::string& db) { return support::MysqlDsn(support::MysqlEnv(), db); }

template <class Pred> bool WaitFor(std::chrono::milliseconds timeout, Pred pred) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

/// One run of a program in a scratch directory holding config.yaml (root: rootYaml).
class Program {
public:
    /// nofile: the descriptor limits the program starts with (as `prlimit --nofile` would set them).
    Program(const std::string& bin, const std::string& rootYaml, const char* env = nullptr,
            std::optional<rlimit> nofile = std::nullopt) {
        char tmpl[] = "/tmp/velmora_web_e2e_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::ofstream(fs::path(dir_) / "config.yaml") << "root:\n" << rootYaml;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir_.c_str()) != 0) ::_exit(127);
            int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (env) ::putenv(const_cast<char*>(env));
            if (nofile && ::setrlimit(RLIMIT_NOFILE, &*nofile) != 0) ::_exit(126);
            ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Program() {
        Kill();
        std::error_code ec;
        if (!std::getenv("KEEP_E2E_DIRS")) fs::remove_all(dir_, ec);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    /// Standard output, standard error and every file under LOG.
    std::string LogText() const {
        std::string all = ReadFile(fs::path(dir_) / "stdout.txt") + ReadFile(fs::path(dir_) / "stderr.txt");
        std::error_code ec;
        if (fs::exists(fs::path(dir_) / "LOG", ec))
            for (auto& e : fs::recursive_directory_iterator(fs::path(dir_) / "LOG", ec))
                if (e.is_regular_file()) all += ReadFile(e.path());
        return all;
    }
    /// Only what the log files under LOG hold (no console copy).
    std::string LogFilesText() const {
        std::string all;
        std::error_code ec;
        if (fs::exists(fs::path(dir_) / "LOG", ec))
            for (auto& e : fs::recursive_directory_iterator(fs::path(dir_) / "LOG", ec))
                if (e.is_regular_file()) all += ReadFile(e.path());
        return all;
    }
    const std::string& Dir() const { return dir_; }
    pid_t Pid() const { return pid_; }
    void Signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    /// Resident memory in KiB (VmRSS), 0 when the program is gone.
    long RssKiB() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0;
    }
    bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 5s) const {
        return WaitFor(timeout, [&] { return LogText().find(text) != std::string::npos; });
    }
    /// The exit status once the program has ended within timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        std::optional<int> code;
        WaitFor(timeout, [&] {
            int st;
            if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
                code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid_ = -1;
            }
            return code.has_value();
        });
        return code;
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

struct Response {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string Header(const std::string& lower) const {
        auto it = headers.find(lower);
        return it == headers.end() ? "" : it->second;
    }
};

/// A raw HTTP/1.1 client connection to 127.0.0.1:port.
class Conn {
public:
    explicit Conn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Conn() { ::close(fd_); }
    bool Connected() const { return connected_; }

    void Send(const std::string& raw) {
        size_t off = 0;
        while (off < raw.size()) {
            ssize_t n = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }

    /// A request with Content-Length (when there is a body or the method is POST).
    void Request(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& extraHeaders = "") {
        std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
        if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        Send(r + "\r\n" + body);
    }

    /// Reads one response; nullopt when the connection closed (or nothing came) first.
    std::optional<Response> Read(std::chrono::milliseconds timeout = 10s) {
        size_t headEnd;
        while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(timeout)) return std::nullopt;
        Response r;
        std::istringstream head(buf_.substr(0, headEnd));
        std::string line;
        std::getline(head, line);
        if (line.size() < 12) return std::nullopt;
        r.status = std::stoi(line.substr(9, 3));
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto c = line.find(':');
            if (c == std::string::npos) continue;
            std::string name = line.substr(0, c);
            for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            r.headers.emplace(name, line.substr(line.find_first_not_of(' ', c + 1)));
        }
        size_t len = std::stoul(r.Header("content-length").empty() ? "0" : r.Header("content-length"));
        while (buf_.size() < headEnd + 4 + len)
            if (!Fill(timeout)) return std::nullopt;
        r.body = buf_.substr(headEnd + 4, len);
        buf_.erase(0, headEnd + 4 + len);
        return r;
    }

    /// Bytes received but not yet taken by Read (part of a reply when Read gave up).
    size_t Pending() const { return buf_.size(); }
    int Fd() const { return fd_; }

    /// True when the server closed the connection (within timeout) with nothing more to read.
    bool Closed(std::chrono::milliseconds timeout = 5s) { return buf_.empty() && !Fill(timeout) && eof_; }

    Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extraHeaders = "") {
        Request(method, target, body, extraHeaders);
        auto r = Read();
        if (!r) throw std::runtime_error("no response to " + method + " " + target);
        return *r;
    }

private:
    bool Fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, size_t(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

/// Waits until something listens on the port.
inline bool WaitPort(int port, std::chrono::milliseconds timeout = 20s) {
    return WaitFor(timeout, [&] { return Conn(port).Connected(); });
}

}  // namespace webSupport
