// Helpers for velmora's web end-to-end tests: the program in a scratch directory with its
// config.yaml, and the HTTP client under the short name the tests use.
// Header-only: the end-to-end target compiles only the tests' own sources.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/httpClient.h"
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

/// The tests' one HTTP client (tests/support/httpClient.h).
using Conn = support::HttpConnection;
using Response = support::HttpResponse;

/// Waits until something listens on the port.
inline bool WaitPort(int port, std::chrono::milliseconds timeout = 20s) {
    return WaitFor(timeout, [&] { return Conn(port).Connected(); });
}

/// A line in the logs: written as itself, and folded into "(<n> identical lines folded) <line>"
/// by the log front when it repeats within a second.
struct Tally {
    size_t lines = 0;
    uint64_t folded = 0;
    uint64_t Total() const { return lines + folded; }
};
inline Tally TallyOf(const std::string& logs, const std::string& line) {
    const std::string mark = " identical lines folded) ";
    Tally t;
    for (size_t p = logs.find(line); p != std::string::npos; p = logs.find(line, p + line.size())) {
        if (p < mark.size() || logs.compare(p - mark.size(), mark.size(), mark) != 0) {
            ++t.lines;
            continue;
        }
        size_t end = p - mark.size(), begin = end;
        while (begin > 0 && logs[begin - 1] >= '0' && logs[begin - 1] <= '9') --begin;
        t.folded += std::stoull(logs.substr(begin, end - begin));
    }
    return t;
}

}  // namespace webSupport
