// quistel as an operator relies on it: nothing acknowledged is lost (journal before
// acknowledging, also on a journal that cannot be written), an orderly stop on SIGTERM that
// runs nothing twice, no statement running in a session an earlier one changed, and bounded
// messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "tessel/stringUtil/forLog.h"
#include "tests/quistelSupport/quistelSupport.h"

namespace {

using namespace quistelSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::ReadFile;
using support::WaitUntil;

const std::string kDb = "velmora_e2e_quistel";

// A mount over dir that the test takes away again, also when it fails.
class Mount {
public:
    // The journal's directory read-only (a bind mount onto itself), or a small tmpfs.
    static std::optional<Mount> ReadOnly(const fs::path& dir) {
        fs::create_directories(dir);
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
        Mount m(dir);
        if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return std::nullopt;
        return m;
    }
    static std::optional<Mount> Tmpfs(const fs::path& dir, const std::string& size) {
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return std::nullopt;
        return Mount(dir);
    }
    Mount(Mount&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
    Mount& operator=(Mount&& o) noexcept {
        Unmount();
        dir_ = std::exchange(o.dir_, {});
        return *this;
    }
    ~Mount() { Unmount(); }
    void Unmount() {
        if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
        dir_.clear();
    }

private:
    explicit Mount(fs::path dir) : dir_(std::move(dir)) {}
    fs::path dir_;
};

class QuistelReliability : public ::testing::Test {
protected:
    void SetUp() override {
        Rows("CREATE DATABASE IF NOT EXISTS " + kDb);
        prefix_ = UniquePrefix("e2e_qrel_");
        static int n = 0;
        tableName_ = "r" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        table_ = kDb + "." + tableName_;
        // No key at all: a statement that ran twice shows as a second row.
        Rows("CREATE TABLE " + table_ + " (q INT, seq INT)");
    }
    void TearDown() override {
        Rows("DROP TABLE IF EXISTS " + table_);
        Amqp amqp;
        amqp.Delete(Queue());
    }
    std::string Queue() const { return prefix_ + ":1"; }
    std::string Config(bool withAdmin, const std::string& extra = "") const {
        std::string y = "  debug: true\n  rabbitmq_address: \"" + support::AmqpUrl() + "\"\n  mq_queue_name: \"" +
                        prefix_ + "\"\n" + extra + "  db_config:\n    db_num: [1]\n";
        if (withAdmin) y += "    admin_db:\n      connection_string: \"" + support::MysqlDsn(support::MysqlEnv(), kDb) + "\"\n";
        y += "    redis_config:\n      connection_string: \"" + support::RedisAddr() + "\"\n";
        return y;
    }
    int64_t Count() { return std::stoll(*Rows("SELECT COUNT(*) FROM " + table_).at(0).at(0)); }
    bool WaitConsumer(Amqp& amqp) {
        return WaitUntil([&] {
            auto c = amqp.Inspect(Queue());
            return c && c->consumers > 0;
        }, 20s);
    }
    // Nothing left on the queue, delivered or not.
    bool WaitDrained(support::Duration t = 60s) {
        return WaitUntil([&] {
            auto c = QueueCounts(Queue());
            return c && c->ready == 0 && c->unacked == 0;
        }, t, 200ms);
    }
    // The day's journal; the one of the day before when the test ran across midnight.
    static fs::path JournalFile(const fs::path& dir) {
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(dir / "ErrSql", ec)) {
            if (e.is_regular_file() && e.path().filename().string().ends_with(" 09.txt")) return e.path();
        }
        return dir / "ErrSql" / Today() / (Today() + " 09.txt");
    }
    // The journal's records; a record cut short ends up in torn.
    static std::vector<std::string> Records(const fs::path& file, std::string* torn = nullptr) {
        std::string text = ReadFile(file);
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t end; (end = text.find(";\r\n", at)) != std::string::npos; at = end + 3) out.push_back(text.substr(at, end - at));
        if (torn) *torn = text.substr(at);
        return out;
    }
    // Faulted statements (there is no admin database): each one different, about 100 bytes.
    std::vector<std::string> Faulted(int n) const {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            out.push_back("INSERT INTO " + tableName_ + " (q, seq) VALUES (1, " + std::to_string(i) +
                          ") /* padding the statement to about one hundred bytes */");
        }
        return out;
    }

    std::string prefix_, tableName_, table_;
};

// (a) and (b): faulted statements reach the journal before their acknowledgement, so a kill
// or a stop the moment the broker shows them acknowledged loses none.
TEST_F(QuistelReliability, AcknowledgedFaultedStatementsAreInTheJournalAfterAKillOrAStop) {
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
        Quistel q(Config(false));
        Amqp amqp;
        ASSERT_TRUE(WaitConsumer(amqp)) << q.LogText();
        auto stmts = Faulted(200);
        for (const auto& s : stmts) amqp.Publish(Queue(), s);
        ASSERT_TRUE(WaitDrained()) << q.LogText();
        q.Signal(sig);
        auto st = q.Wait(20s);
        ASSERT_TRUE(st);
        if (sig == SIGTERM) {
            EXPECT_TRUE(st->Exited(0)) << st->Text() << q.LogText();
            std::string log = q.LogText();
            EXPECT_NE(log.find("Stopping on SIGTERM (grace period 10 s)"), std::string::npos) << log;
            EXPECT_NE(log.find("Stopped in "), std::string::npos) << log;
        }
        std::string torn;
        EXPECT_EQ(Records(JournalFile(q.Dir()), &torn), stmts);
        EXPECT_EQ(torn, "");
        amqp.Delete(Queue());
    }
}

// (c) A journal directory that cannot be written: the statements stay with the broker, the
// process stays up and says why (once, not per retry), and once the directory can be written
// again every statement reaches the journal and is acknowledged.
TEST_F(QuistelReliability, AnUnwritableJournalHoldsTheStatementsUntilItCanBeWritten) {
    std::optional<Mount> ro;
    Quistel q(Config(false), [&](const fs::path& dir) { ro = Mount::ReadOnly(dir / "ErrSql"); });
    if (!ro) GTEST_SKIP() << "mounts are not permitted here";
    Amqp amqp;
    ASSERT_TRUE(WaitConsumer(amqp)) << q.LogText();
    auto stmts = Faulted(50);
    for (const auto& s : stmts) amqp.Publish(Queue(), s);
    ASSERT_TRUE(q.WaitLog("Failed to write the journal under ErrSql", 15s)) << q.LogText();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(q.Running());
    auto c = QueueCounts(Queue());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ready + c->unacked, 50) << "the broker no longer holds every statement";
    std::string log = q.Stdout();  // the console copy: each line once
    size_t first = log.find("Failed to write the journal");
    EXPECT_EQ(log.find("Failed to write the journal", first + 1), std::string::npos)
        << "logged more than once per 10 s\n" << log;
    EXPECT_FALSE(fs::exists(JournalFile(q.Dir())));

    ro->Unmount();
    ASSERT_TRUE(WaitUntil([&] { return Records(JournalFile(q.Dir())).size() == stmts.size(); }, 30s)) << q.LogText();
    EXPECT_EQ(Records(JournalFile(q.Dir())), stmts);
    EXPECT_TRUE(WaitDrained(15s));
    q.Kill();
}

// (h) The journal on a file system that fills up, the database out of reach: each statement is
// either journaled whole or still with the broker, and no record is torn. After a stop, those
// not journaled are all back in the queue.
TEST_F(QuistelReliability, AFullJournalLosesNothingAndTearsNoRecord) {
    std::optional<Mount> small;
    Quistel q(Config(false, "  shutdown_grace_seconds: 3\n"),
              [&](const fs::path& dir) { small = Mount::Tmpfs(dir / "ErrSql", "64k"); });
    if (!small) GTEST_SKIP() << "mounts are not permitted here";
    Amqp amqp;
    ASSERT_TRUE(WaitConsumer(amqp)) << q.LogText();
    const int kCount = 3000;
    auto stmts = Faulted(kCount);
    for (const auto& s : stmts) amqp.Publish(Queue(), s);
    ASSERT_TRUE(q.WaitLog("Failed to write the journal under ErrSql", 30s)) << q.LogText();
    q.Signal(SIGTERM);
    auto st = q.Wait(30s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Exited(0)) << st->Text();

    std::string torn;
    auto journaled = Records(JournalFile(q.Dir()), &torn);
    EXPECT_EQ(torn, "") << "a torn record";
    ASSERT_FALSE(journaled.empty());
    ASSERT_LT(journaled.size(), stmts.size());
    // The journal holds the first ones whole, in order; the broker has every other one back.
    EXPECT_TRUE(std::equal(journaled.begin(), journaled.end(), stmts.begin()));
    auto c = QueueCounts(Queue());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->unacked, 0);
    EXPECT_EQ(size_t(c->ready), stmts.size() - journaled.size());
    small->Unmount();
}

// (d) SIGTERM in the middle of a backlog, then a restart: every statement ran exactly once.
TEST_F(QuistelReliability, AStopMidDrainAndARestartRunEachStatementOnce) {
    const int kCount = 3000;
    Amqp amqp;
    ASSERT_EQ(amqp.Declare(Queue(), true), std::nullopt);
    // Each takes a few milliseconds, so the stop lands in the middle.
    for (int i = 0; i < kCount; ++i) {
        amqp.Publish(Queue(), "INSERT INTO " + tableName_ + " (q, seq) SELECT 1, " + std::to_string(i) +
                                  " FROM DUAL WHERE SLEEP(0.002) = 0");
    }
    {
        Quistel q(Config(true));
        ASSERT_TRUE(WaitUntil([&] { return Count() >= 300; }, 60s)) << q.LogText();
        q.Signal(SIGTERM);
        auto st = q.Wait(30s);
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->Exited(0)) << st->Text() << q.LogText();
        EXPECT_LT(Count(), kCount) << "the stop came too late to test anything";
        EXPECT_TRUE(q.WaitLog("Stopped in ", 1s));
    }
    Quistel again(Config(true));
    ASSERT_TRUE(WaitDrained(120s)) << again.LogText();
    EXPECT_EQ(Count(), kCount);
    auto dup = Rows("SELECT seq, COUNT(*) FROM " + table_ + " GROUP BY seq HAVING COUNT(*) > 1 LIMIT 5");
    EXPECT_TRUE(dup.empty()) << "seq " << dup.at(0).at(0).value_or("?") << " ran twice";
}

// SIGKILL three times during a drain: the broker loses the acks it had not taken yet (the kernel
// resets the connection, and the broker gives up the socket without reading what was left in it),
// so each kill may run again the statements whose acks were not known taken (16) and those sent
// ahead (8), no more.
TEST_F(QuistelReliability, KillsMidDrainRunAtMost24StatementsAgainEach) {
    const int kCount = 4000, kKills = 3;
    Amqp amqp;
    ASSERT_EQ(amqp.Declare(Queue(), true), std::nullopt);
    for (int i = 0; i < kCount; ++i)
        amqp.Publish(Queue(), "INSERT INTO " + tableName_ + " (q, seq) VALUES (1, " + std::to_string(i) + ")");
    for (int k = 1; k <= kKills; ++k) {
        Quistel q(Config(true));
        ASSERT_TRUE(WaitUntil([&] { return Count() >= k * kCount / (kKills + 2); }, 60s)) << q.LogText();
        q.Kill();
    }
    Quistel again(Config(true));
    ASSERT_TRUE(WaitUntil([&] {
        auto r = Rows("SELECT COUNT(DISTINCT seq) FROM " + table_);
        return !r.empty() && r[0][0] && std::stoi(*r[0][0]) >= kCount;
    }, 120s)) << again.LogText();
    ASSERT_TRUE(WaitDrained(30s)) << again.LogText();
    EXPECT_LE(Count(), kCount + 24 * kKills);
}

// (f) A statement that changes its session (autocommit off, an open transaction, another
// database, locked tables) does not change the session of those behind it: each of the 50
// inserts after it is committed and visible to another session once acknowledged, in the
// admin database.
TEST_F(QuistelReliability, AStatementCannotChangeTheSessionOfTheNext) {
    const std::vector<std::string> preludes = {"SET autocommit=0", "START TRANSACTION", "USE information_schema",
                                               "LOCK TABLES " + tableName_ + " READ"};
    Quistel q(Config(true));
    Amqp amqp;
    ASSERT_TRUE(WaitConsumer(amqp)) << q.LogText();
    for (size_t p = 0; p < preludes.size(); ++p) {
        amqp.Publish(Queue(), preludes[p]);
        for (int i = 0; i < 50; ++i) {
            amqp.Publish(Queue(), "INSERT INTO " + tableName_ + " (q, seq) VALUES (" + std::to_string(p) + ", " +
                                      std::to_string(i) + ")");
        }
    }
    ASSERT_TRUE(WaitDrained()) << q.LogText();
    // Acknowledged: so committed, and seen from here at once.
    for (size_t p = 0; p < preludes.size(); ++p) {
        auto rows = Rows("SELECT COUNT(*) FROM " + table_ + " WHERE q = " + std::to_string(p));
        EXPECT_EQ(*rows.at(0).at(0), "50") << "after " << preludes[p] << "\n" << q.LogText();
    }
    std::string log = q.LogText();
    for (const char* first : {"\"SET autocommit=0\"", "\"START TRANSACTION\"", "\"USE information_schema\"", "\"LOCK TABLES "}) {
        EXPECT_NE(log.find(std::string("Statement ") + first), std::string::npos) << first << "\n" << log;
    }
    EXPECT_EQ(log.find("ExecSql error:"), std::string::npos) << log;
}

// (g) A message over mq_max_message_bytes: not run, journaled whole, acknowledged; one error
// line with its queue and size, no log line carrying it whole, and the memory it took given back.
TEST_F(QuistelReliability, ALargeMessageIsJournaledAndItsMemoryGivenBack) {
    Quistel q(Config(true));
    Amqp amqp;
    ASSERT_TRUE(WaitConsumer(amqp)) << q.LogText();
    const size_t kSize = 50u << 20;
    std::string body = "INSERT INTO " + tableName_ + " (q, seq) VALUES (1, 1) /*";
    body.resize(kSize - 2, 'x');
    body += "*/";
    amqp.Publish(Queue(), body);
    amqp.Publish(Queue(), "INSERT INTO " + tableName_ + " (q, seq) VALUES (2, 2)");
    ASSERT_TRUE(WaitDrained()) << q.LogText().substr(0, 4096);
    EXPECT_EQ(Count(), 1);  // only the small one ran
    EXPECT_EQ(fs::file_size(JournalFile(q.Dir())), kSize + 3);
    EXPECT_EQ(ReadFile(JournalFile(q.Dir())), body + ";\r\n");
    body = std::string();
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator keeps freed memory in quarantine: only the plain build's
    // resident size says whether the memory went back.
    EXPECT_TRUE(WaitUntil([&] { return q.Rss() < (64u << 20); }, 10s)) << "RSS " << (q.Rss() >> 20) << " MiB";
#endif
    std::string log = q.LogText();
    EXPECT_LT(log.size(), 256u << 10);
    EXPECT_NE(log.find("Message too large, not executed, written to the journal: queue " + Queue() + ", 52428800 bytes"),
              std::string::npos)
        << log.substr(0, 4096);
}

// Idle connections to the metrics listener, more than the unit's descriptor limit: the listener
// takes only its few, the statements keep running, also on new database connections, and none
// goes to the journal.
TEST_F(QuistelReliability, AFloodOfIdleMetricsConnectionsLeavesTheStatementsTheirDescriptors) {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < 5000) GTEST_SKIP() << "this test needs 5000 descriptors";
    rlimit raised{own.rlim_max, own.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
    // A database of its own: the test ends quistel's database connections there.
    const std::string db = "velmora_e2e_qfd_" + std::to_string(::getpid());
    Rows("CREATE DATABASE IF NOT EXISTS " + db);
    Rows("CREATE TABLE IF NOT EXISTS " + db + ".t (seq INT)");
    const uint16_t port = support::FreePort();
    std::string y = "  debug: false\n  rabbitmq_address: \"" + support::AmqpUrl() + "\"\n  mq_queue_name: \"" + prefix_ +
                    "\"\n  metrics_address: \"127.0.0.1:" + std::to_string(port) + "\"\n  db_config:\n    db_num: [1]\n" +
                    "    admin_db:\n      connection_string: \"" + support::MysqlDsn(support::MysqlEnv(), db) + "\"\n" +
                    "    redis_config:\n      connection_string: \"" + support::RedisAddr() + "\"\n";
    Quistel q(y);
    Amqp amqp;
    ASSERT_TRUE(WaitConsumer(amqp)) << q.LogText();
    rlimit unit{4096, 4096};  // the unit's LimitNOFILE
    ASSERT_EQ(::prlimit(q.Pid(), RLIMIT_NOFILE, &unit, nullptr), 0);

    std::vector<int> idle;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    }
    struct CloseAll {
        std::vector<int>& fds;
        ~CloseAll() {
            for (int fd : fds) ::close(fd);
        }
    } closeAll{idle};
    std::this_thread::sleep_for(500ms);  // the listener has met them all
    // Its database connections gone, quistel must open new ones.
    for (const auto& row : Rows("SELECT id FROM information_schema.processlist WHERE db = '" + db + "' AND id <> CONNECTION_ID()"))
        Rows("KILL CONNECTION " + *row.at(0));
    for (int i = 0; i < 50; ++i) amqp.Publish(Queue(), "INSERT INTO t (seq) VALUES (" + std::to_string(i) + ")");
    auto rows = [&] { return std::stoll(*Rows("SELECT COUNT(*) FROM " + db + ".t").at(0).at(0)); };
    EXPECT_TRUE(WaitUntil([&] { return rows() == 50; }, 30s)) << rows() << "\n" << q.LogText();
    // The broker's tool is a program of its own: it runs without the test's thousands of sockets.
    for (int fd : idle) ::close(fd);
    idle.clear();
    ::setrlimit(RLIMIT_NOFILE, &own);
    ASSERT_TRUE(WaitDrained(30s)) << q.LogText();
    EXPECT_TRUE(Records(JournalFile(q.Dir())).empty()) << q.LogText();
    EXPECT_NE(q.LogText().find("http: connection from 127.0.0.1 refused: 64 connections open, the most allowed"),
              std::string::npos);
    EXPECT_TRUE(q.Running());
    Rows("DROP DATABASE IF EXISTS " + db);
}

// A statement that is not UTF-8 (here in a comment and in a refused one) is written into the log
// with its stray bytes escaped: every log file stays valid UTF-8.
TEST_F(QuistelReliability, AStatementThatIsNotUtf8GivesUtf8LogLines) {
    Quistel q(Config(true));
    Amqp amqp;
    ASSERT_TRUE(WaitConsumer(amqp)) << q.LogText();
    amqp.Publish(Queue(), "INSERT INTO " + tableName_ + " (q, seq) VALUES (1, 1) /* \xff\xfe caf\xc3 */");
    amqp.Publish(Queue(), "INSERT INTO no_such_table_\xe4\xb8 VALUES (1)");
    ASSERT_TRUE(WaitDrained()) << q.LogText();
    ASSERT_TRUE(q.WaitLog("no_such_table_\\xe4\\xb8", 10s)) << q.LogText();
    EXPECT_NE(q.LogText().find("/* \\xff\\xfe caf\\xc3 */"), std::string::npos) << q.LogText();
    std::error_code ec;
    int files = 0;
    for (auto& e : fs::recursive_directory_iterator(q.Dir() / "LOG", ec)) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_TRUE(stringUtil::IsValidUtf8(ReadFile(e.path()))) << e.path();
    }
    EXPECT_GT(files, 0);
}

}  // namespace

