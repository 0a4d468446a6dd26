// Helpers for quistel's end-to-end tests: the program in a scratch directory, a small
// AMQP client and a MariaDB client on the local servers (scripts/services.sh).
// Header-only: the end-to-end target compiles only the tests' own sources.
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <mysql.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "center/common/rabbitmq/uri.h"

namespace quistelSupport {

namespace fs = std::filesystem;

inline std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}
inline std::string AmqpUrl() { return Env("AMQP_URL", "amqp://guest:guest@127.0.0.1:5672/"); }
inline std::string MysqlHost() { return Env("MYSQL_HOST", "127.0.0.1"); }
inline unsigned MysqlPort() { return static_cast<unsigned>(std::stoul(Env("MYSQL_PORT", "13306"))); }
inline std::string MysqlUser() { return Env("MYSQL_USER", "velmora"); }
inline std::string MysqlPassword() { return Env("MYSQL_PASSWORD", "velmora_pw"); }

/// A Go-style data-source name for quistel's admin_db.
inline std::string AdminDsn(const std::string& db) {
    return MysqlUser() + ":" + MysqlPassword() + "@tcp(" + MysqlHost() + ":" + std::to_string(MysqlPort()) + ")/" +
           db + "?charset=utf8mb4";
}

/// The source tree: the first folder above the test program that holds scripts/services.sh.
inline std::string RepoRoot() {
    std::error_code ec;
    for (fs::path p = fs::read_symlink("/proc/self/exe", ec).parent_path(); !p.empty(); p = p.parent_path()) {
        if (fs::exists(p / "scripts" / "services.sh")) return p.string();
        if (p == p.root_path()) break;
    }
    return fs::current_path().string();
}

inline std::string UniquePrefix(const std::string& test) {
    static std::atomic<int> n{0};
    return "e2e_quistel_" + test + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

inline std::string Today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// Polls until pred holds or the time is up.
template <class Pred>
bool WaitFor(std::chrono::milliseconds timeout, Pred pred) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        struct timespec ts{0, 50'000'000};
        nanosleep(&ts, nullptr);
    }
}

/// quistel running in its own scratch directory; rootYaml is the body under "root:".
class Quistel {
public:
    explicit Quistel(const std::string& rootYaml) {
        char tmpl[] = "/tmp/quistel_e2e_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::ofstream(fs::path(dir_) / "config.yaml") << "root:\n" << rootYaml;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir_.c_str()) != 0) ::_exit(127);
            int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // Line-buffered, so the console copy of each log line is in the file at once.
            ::execlp("stdbuf", "stdbuf", "-oL", "-eL", QUISTEL_BIN, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Quistel() {
        Kill();
        std::error_code ec;
        if (!std::getenv("KEEP_E2E_DIRS")) fs::remove_all(dir_, ec);
    }
    Quistel(const Quistel&) = delete;
    Quistel& operator=(const Quistel&) = delete;

    const std::string& Dir() const { return dir_; }

    /// Standard output, standard error and every file under LOG.
    std::string LogText() const {
        std::string all = ReadFile(fs::path(dir_) / "stdout.txt") + ReadFile(fs::path(dir_) / "stderr.txt");
        std::error_code ec;
        if (fs::exists(fs::path(dir_) / "LOG", ec)) {
            for (auto& e : fs::recursive_directory_iterator(fs::path(dir_) / "LOG", ec)) {
                if (e.is_regular_file()) all += ReadFile(e.path());
            }
        }
        return all;
    }
    bool WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
        return WaitFor(timeout, [&] { return LogText().find(text) != std::string::npos; });
    }
    bool Running() {
        if (pid_ <= 0) return false;
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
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

/// A blocking AMQP client on its own connection and channel 1.
class Amqp {
public:
    explicit Amqp(std::string url = AmqpUrl()) : url_(std::move(url)) { Open(); }
    ~Amqp() { Close(); }
    Amqp(const Amqp&) = delete;
    Amqp& operator=(const Amqp&) = delete;

    void Publish(const std::string& queue, const std::string& body) {
        amqp_bytes_t b{body.size(), const_cast<char*>(body.data())};
        int st = amqp_basic_publish(conn_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr, b);
        if (st != AMQP_STATUS_OK) throw std::runtime_error(std::string("publish: ") + amqp_error_string2(st));
    }

    /// Declares queue with the given durability; the broker's reply code on refusal.
    std::optional<int> Declare(const std::string& queue, bool durable) {
        amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, durable, 0, 0, amqp_empty_table);
        return Refusal();
    }

    struct Counts {
        uint32_t messages = 0;  // ready, not delivered
        uint32_t consumers = 0;
    };
    /// Passive declaration; nullopt when the queue does not exist.
    std::optional<Counts> Inspect(const std::string& queue) {
        auto* ok = amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
        if (Refusal() || !ok) return std::nullopt;
        return Counts{ok->message_count, ok->consumer_count};
    }

    void Delete(const std::string& queue) {
        amqp_queue_delete(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
        Refusal();
    }

private:
    void Open() {
        auto ep = rabbitmq::ParseURI(url_);
        if (!ep) throw std::runtime_error("bad AMQP_URL");
        conn_ = amqp_new_connection();
        amqp_socket_t* s = amqp_tcp_socket_new(conn_);
        if (amqp_socket_open(s, ep->host.c_str(), ep->port) != AMQP_STATUS_OK) throw std::runtime_error("amqp connect");
        auto r = amqp_login(conn_, ep->vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, ep->user.c_str(),
                            ep->password.c_str());
        if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("amqp login");
        amqp_channel_open(conn_, 1);
        if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("amqp channel");
    }
    void Close() {
        if (!conn_) return;
        amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
    }
    // The reply code of a refused call; the connection is then opened afresh.
    std::optional<int> Refusal() {
        amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
        if (r.reply_type == AMQP_RESPONSE_NORMAL) return std::nullopt;
        int code = -1;
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            code = static_cast<amqp_channel_close_t*>(r.reply.decoded)->reply_code;
        }
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
        Open();
        return code;
    }

    std::string url_;
    amqp_connection_state_t conn_ = nullptr;
};

/// A MariaDB client on the test server.
class Sql {
public:
    explicit Sql(const std::string& db = "") {
        m_ = mysql_init(nullptr);
        if (!mysql_real_connect(m_, MysqlHost().c_str(), MysqlUser().c_str(), MysqlPassword().c_str(),
                                db.empty() ? nullptr : db.c_str(), MysqlPort(), nullptr, 0)) {
            throw std::runtime_error(std::string("mysql connect: ") + mysql_error(m_));
        }
        mysql_set_character_set(m_, "utf8mb4");
    }
    ~Sql() { mysql_close(m_); }
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    void Exec(const std::string& sql) {
        if (mysql_real_query(m_, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m_));
        if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    }
    std::vector<std::vector<std::string>> Query(const std::string& sql) {
        if (mysql_real_query(m_, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m_));
        std::vector<std::vector<std::string>> out;
        MYSQL_RES* r = mysql_store_result(m_);
        if (!r) return out;
        unsigned n = mysql_num_fields(r);
        while (MYSQL_ROW row = mysql_fetch_row(r)) {
            std::vector<std::string> v;
            for (unsigned i = 0; i < n; ++i) v.push_back(row[i] ? row[i] : "");
            out.push_back(std::move(v));
        }
        mysql_free_result(r);
        return out;
    }
    int64_t Count(const std::string& table) { return std::stoll(Query("SELECT COUNT(*) FROM " + table)[0][0]); }

private:
    MYSQL* m_ = nullptr;
};

}  // namespace quistelSupport
