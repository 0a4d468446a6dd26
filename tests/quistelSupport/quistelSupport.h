// quistel's end-to-end helpers on top of tests/support: the program in a scratch directory
// and a small AMQP client (publish, declare, inspect, delete) on the local broker.
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "center/common/rabbitmq/uri.h"
#include "tests/support/support.h"

namespace quistelSupport {

// Queue names of the running test: other tests and runs on the same broker never meet them.
inline std::string UniquePrefix(const std::string& kind) {
    static std::atomic<int> n{0};
    return kind + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(::getpid()) + "_" + std::to_string(++n);
}

namespace fs = std::filesystem;

/// The source tree: the first folder above the test program that holds scripts/services.sh.
inline std::string RepoRoot() {
    std::error_code ec;
    for (fs::path p = fs::read_symlink("/proc/self/exe", ec).parent_path(); !p.empty(); p = p.parent_path()) {
        if (fs::exists(p / "scripts" / "services.sh")) return p.string();
        if (p == p.root_path()) break;
    }
    return fs::current_path().string();
}

/// Today's local date as YYYY-MM-DD.
inline std::string Today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

/// Rows of a statement on the test server; throws on a database error.
inline std::vector<support::SqlRow> Rows(const std::string& statement, const std::string& db = {}) {
    support::SqlResult r = support::Sql(statement, db);
    if (!r.Ok()) throw std::runtime_error(r.error + " in: " + statement);
    return r.rows;
}

/// Ready and unacknowledged messages of a queue as the broker counts them; nullopt when it has
/// no such queue.
struct BrokerCounts {
    int ready = 0;
    int unacked = 0;
};
inline std::optional<BrokerCounts> QueueCounts(const std::string& queue) {
    std::string cmd = support::RabbitmqCtl() + " list_queues name messages_ready messages_unacknowledged 2>/dev/null";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, f)) out += buf;
        pclose(f);
    }
    std::string key = "\n" + queue + "\t";
    auto at = ("\n" + out).find(key);
    if (at == std::string::npos) return std::nullopt;
    BrokerCounts c;
    if (std::sscanf(out.c_str() + at - 1 + key.size(), "%d\t%d", &c.ready, &c.unacked) != 2) return std::nullopt;
    return c;
}

/// quistel running in its own scratch directory; rootYaml is the body under "root:".
class Quistel {
public:
    /// prepare runs on the scratch directory before the program starts; env is added to the program's.
    explicit Quistel(const std::string& rootYaml, const std::function<void(const fs::path&)>& prepare = {},
                     std::vector<std::pair<std::string, std::string>> env = {})
        : dir_("quistel") {
        dir_.WriteConfig("root:\n" + rootYaml);
        if (prepare) prepare(dir_.Path());
        // Line-buffered, so the console copy of each log line is in the file at once.
        proc_.emplace(support::Process::Spawn(support::SpawnOptions{
            .program = "stdbuf",
            .args = {"-oL", "-eL", QUISTEL_BIN},
            .env = std::move(env),
            .cwd = dir_.Path(),
            .outputDir = dir_.Path(),
            .name = "quistel",
        }));
    }

    fs::path Dir() const { return dir_.Path(); }

    /// Standard output: with debug on, every level in the order logged.
    std::string Stdout() const { return proc_ ? proc_->Stdout() : std::string(); }

    /// Standard output, standard error and every file under LOG.
    std::string LogText() const {
        std::string all = proc_ ? proc_->Output() : std::string();
        std::error_code ec;
        if (fs::exists(dir_ / "LOG", ec)) {
            for (auto& e : fs::recursive_directory_iterator(dir_ / "LOG", ec)) {
                if (e.is_regular_file()) all += support::ReadFile(e.path());
            }
        }
        return all;
    }
    bool WaitLog(const std::string& text, support::Duration timeout) const {
        return support::WaitUntil([&] { return LogText().find(text) != std::string::npos; }, timeout);
    }
    bool Running() { return proc_ && proc_->Running(); }
    pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
    std::optional<support::ExitStatus> Wait(support::Duration timeout) { return proc_->Wait(timeout); }
    void Kill() {
        if (proc_) proc_->Kill();
    }
    void Signal(int sig) { proc_->Signal(sig); }
    /// Resident memory in bytes, 0 once ended.
    size_t Rss() const {
        std::string status = support::ReadFile("/proc/" + std::to_string(Pid()) + "/status");
        auto at = status.find("VmRSS:");
        return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
    }

private:
    support::WorkDir dir_;
    std::optional<support::Process> proc_;
};

/// A blocking AMQP client on its own connection and channel 1.
class Amqp {
public:
    explicit Amqp(std::string url = support::AmqpUrl()) : url_(std::move(url)) { Open(); }
    ~Amqp() { Close(); }
    Amqp(const Amqp&) = delete;
    Amqp& operator=(const Amqp&) = delete;

    void Publish(const std::string& queue, const std::string& body) {
        amqp_bytes_t b{body.size(), const_cast<char*>(body.data())};
        int st = amqp_basic_publish(conn_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr, b);
        if (st != AMQP_STATUS_OK) throw std::runtime_error(std::string("publish: ") + amqp_error_string2(st));
    }

    /// Declares queue with the given durability and x-queue-type (empty: none); the broker's
    /// reply code on refusal.
    std::optional<int> Declare(const std::string& queue, bool durable, const std::string& type = "") {
        amqp_table_entry_t arg{amqp_cstring_bytes("x-queue-type"), {}};
        arg.value.kind = AMQP_FIELD_KIND_UTF8;
        arg.value.value.bytes = amqp_cstring_bytes(type.c_str());
        amqp_table_t args = type.empty() ? amqp_empty_table : amqp_table_t{1, &arg};
        amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, durable, 0, 0, args);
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

}  // namespace quistelSupport
