// quistel against the local RabbitMQ and MariaDB: queues, execution order, error paths,
// the failed-statement journal and recovery from broker outages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/quistelSupport/quistelSupport.h"

namespace {

using namespace quistelSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::ReadFile;
using support::WaitUntil;

const std::string kDb = "velmora_e2e_quistel";

std::string Config(const std::string& prefix, const std::string& dbNums, bool withAdmin,
                   const std::string& amqpUrl = support::AmqpUrl()) {
    std::string y = "  debug: true\n  rabbitmq_address: \"" + amqpUrl + "\"\n  mq_queue_name: \"" + prefix +
                    "\"\n  db_config:\n    db_num: " + dbNums + "\n";
    if (withAdmin) y += "    admin_db:\n      connection_string: \"" + support::MysqlDsn(support::MysqlEnv(), kDb) + "\"\n";
    y += "    redis_config:\n      connection_string: \"" + support::RedisAddr() + "\"\n";
    return y;
}

class QuistelE2E : public ::testing::Test {
protected:
    void SetUp() override {
        Rows("CREATE DATABASE IF NOT EXISTS " + kDb);
        prefix_ = UniquePrefix("e2e_quistel_");
        static int n = 0;
        table_ = kDb + ".q" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        Rows("CREATE TABLE " + table_ + " (id INT AUTO_INCREMENT PRIMARY KEY, q INT, seq INT)");
    }
    void TearDown() override {
        Rows("DROP TABLE IF EXISTS " + table_);
        Amqp amqp;
        for (int n : {1, 2}) amqp.Delete(Queue(n));
    }
    std::string Queue(int n) const { return prefix_ + ":" + std::to_string(n); }
    std::string Insert(int q, int seq) const {
        return "INSERT INTO " + table_ + " (q, seq) VALUES (" + std::to_string(q) + ", " + std::to_string(seq) + ")";
    }
    int64_t Count() { return std::stoll(*Rows("SELECT COUNT(*) FROM " + table_).at(0).at(0)); }
    bool WaitRows(int64_t n, support::Duration t = 30s) {
        return WaitUntil([&] { return Count() >= n; }, t);
    }
    // Waits until the consumers of quistel are registered on every queue.
    bool WaitConsumers(Amqp& amqp, std::initializer_list<int> queues, support::Duration t = 15s) {
        return WaitUntil([&] {
            for (int n : queues) {
                auto c = amqp.Inspect(Queue(n));
                if (!c || c->consumers == 0) return false;
            }
            return true;
        }, t);
    }

    // Deliveries of queue n that the broker still waits to see acknowledged; -1 if unknown.
    int Unacked(int n) const {
        std::string cmd = support::RabbitmqCtl() + " list_queues name messages_unacknowledged 2>/dev/null";
        std::string out;
        if (FILE* f = popen(cmd.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, f)) out += buf;
            pclose(f);
        }
        std::string key = Queue(n) + "\t";
        auto at = out.find(key);
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size());
    }

    std::string prefix_, table_;
};

TEST_F(QuistelE2E, DeclaresDurableQueuesAndRunsEachQueueInOrder) {
    Quistel q(Config(prefix_, "[1, 2]", true));
    Amqp amqp;
    ASSERT_TRUE(WaitConsumers(amqp, {1, 2})) << q.LogText();
    // A durable queue refuses a non-durable redeclaration (406 PRECONDITION_FAILED).
    EXPECT_EQ(amqp.Declare(Queue(1), false), 406);
    EXPECT_EQ(amqp.Declare(Queue(2), false), 406);
    EXPECT_EQ(amqp.Declare(Queue(1), true), std::nullopt);

    const int kPerQueue = 300;
    for (int i = 0; i < kPerQueue; ++i) {
        amqp.Publish(Queue(1), Insert(1, i));
        amqp.Publish(Queue(2), Insert(2, i));
    }
    ASSERT_TRUE(WaitRows(2 * kPerQueue)) << q.LogText();
    for (int queue : {1, 2}) {
        auto rows = Rows("SELECT seq FROM " + table_ + " WHERE q = " + std::to_string(queue) + " ORDER BY id");
        ASSERT_EQ(rows.size(), size_t(kPerQueue));
        for (int i = 0; i < kPerQueue; ++i) ASSERT_EQ(*rows[i][0], std::to_string(i)) << "queue " << queue;
    }
    EXPECT_TRUE(q.WaitLog("执行sql:" + Insert(1, kPerQueue - 1), 5s));
    // Both consumers share the connection for their acks: none may be left behind.
    EXPECT_TRUE(WaitUntil([&] { return Unacked(1) == 0 && Unacked(2) == 0; }, 10s)) << Unacked(1) << " " << Unacked(2);
}

// A backlog waiting when quistel starts: the statements queued behind the running one go to
// the server early, yet each still runs in order and is logged with its own outcome.
TEST_F(QuistelE2E, AWaitingBacklogRunsInOrderAndEachStatementKeepsItsOwnOutcome) {
    Amqp amqp;
    ASSERT_EQ(amqp.Declare(Queue(1), true), std::nullopt);
    const int kCount = 300;
    auto bad = [&](int i) { return "INSERT INTO " + table_ + " (q, seq) VALUES (1, " + std::to_string(i); };
    int bads = 0;
    for (int i = 0; i < kCount; ++i) {
        bool isBad = i % 40 == 7;
        bads += isBad;
        amqp.Publish(Queue(1), isBad ? bad(i) : Insert(1, i));
    }
    Quistel q(Config(prefix_, "[1]", true));
    ASSERT_TRUE(WaitRows(kCount - bads)) << q.LogText();
    auto rows = Rows("SELECT seq FROM " + table_ + " ORDER BY id");
    ASSERT_EQ(rows.size(), size_t(kCount - bads));
    int at = 0;
    for (int i = 0; i < kCount; ++i) {
        if (i % 40 == 7) continue;
        ASSERT_EQ(*rows[at++][0], std::to_string(i));
    }
    ASSERT_TRUE(q.WaitLog("执行sql:" + Insert(1, kCount - 1), 5s));
    // Every statement's line is followed by its error line, or by the next statement's line
    // (standard output has every level in one stream, in the order logged).
    std::vector<std::string> seen;
    std::istringstream log(q.Stdout());
    for (std::string line; std::getline(log, line);) {
        if (auto p = line.find("执行sql:"); p != std::string::npos) seen.push_back(line.substr(p));
        else if (line.find("ExecSql error:") != std::string::npos && line.find(" identical lines folded) ") == std::string::npos)
            seen.push_back("error");
    }
    std::vector<std::string> want;
    for (int i = 0; i < kCount; ++i) {
        bool isBad = i % 40 == 7;
        want.push_back("执行sql:" + (isBad ? bad(i) : Insert(1, i)));
        if (isBad) want.push_back("error");
    }
    // Identical error lines within a second are folded into a count: an error line may be left
    // out, but never shows anywhere else than right after its statement.
    size_t same = 0, next = 0;
    while (next < seen.size() && same < want.size()) {
        if (seen[next] == want[same]) ++next, ++same;
        else if (want[same] == "error") ++same;
        else break;
    }
    while (same < want.size() && want[same] == "error") ++same;
    EXPECT_EQ(same, want.size()) << "from line " << next << ": " << (next < seen.size() ? seen[next] : "(end)")
                                 << "\ninstead of: " << (same < want.size() ? want[same] : "(end)");
    EXPECT_EQ(next, seen.size());
    // And the errors add up, written or folded.
    size_t errors = 0;
    EXPECT_TRUE(WaitUntil([&] {
        errors = 0;
        std::istringstream out(q.Stdout());
        for (std::string line; std::getline(out, line);) {
            size_t p = line.find("ExecSql error:");
            if (p == std::string::npos) continue;
            size_t c = line.find(" identical lines folded) ");
            errors += c != std::string::npos && c < p ? std::stoul(line.substr(line.rfind('(', c) + 1)) : 1;
        }
        return errors == size_t(bads);
    }, 5s)) << errors << " error lines for " << bads;
    EXPECT_TRUE(WaitUntil([&] { return Unacked(1) == 0; }, 10s)) << Unacked(1);
}

TEST_F(QuistelE2E, DatabaseErrorsAndEmptyBodiesAreAcknowledgedAndNotJournaled) {
    auto q = std::make_unique<Quistel>(Config(prefix_, "[1]", true));
    Amqp amqp;
    ASSERT_TRUE(WaitConsumers(amqp, {1})) << q->LogText();
    amqp.Publish(Queue(1), "INSERT INTO " + table_ + " VALUES (");
    amqp.Publish(Queue(1), "");
    amqp.Publish(Queue(1), Insert(1, 7));
    ASSERT_TRUE(WaitRows(1)) << q->LogText();
    EXPECT_TRUE(q->WaitLog("ExecSql error:", 5s)) << q->LogText();
    EXPECT_NE(q->LogText().find("You have an error in your SQL syntax"), std::string::npos);
    std::this_thread::sleep_for(1500ms);  // past a flush
    EXPECT_FALSE(fs::exists(q->Dir() / "ErrSql"));
    q.reset();  // unacknowledged messages would now be ready again
    auto c = amqp.Inspect(Queue(1));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->messages, 0u);
    EXPECT_EQ(Count(), 1);
}

TEST_F(QuistelE2E, WithoutAdminDatabaseEveryStatementIsJournaled) {
    Quistel q(Config(prefix_, "[1]", false));
    Amqp amqp;
    ASSERT_TRUE(WaitConsumers(amqp, {1})) << q.LogText();
    const std::vector<std::string> stmts = {Insert(1, 1), "DELETE FROM t;", "UPDATE t\r\nSET a = 1", ""};
    std::string want;
    for (const auto& s : stmts) {
        amqp.Publish(Queue(1), s);
        want += s + ";\r\n";
    }
    fs::path file = q.Dir() / "ErrSql" / Today() / (Today() + " 09.txt");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(file) == want; }, 10s)) << ReadFile(file) << q.LogText();
    EXPECT_TRUE(q.WaitLog("mq远程执行sql异常，对应sql：" + Insert(1, 1), 5s)) << q.LogText();
    EXPECT_EQ(Count(), 0);
}

// The database goes away under quistel: the statements it cannot run are journaled, and the
// error log says why.
TEST_F(QuistelE2E, AStatementTheDatabaseCannotRunIsJournaledWithTheReason) {
    const std::string gone = kDb + "_gone" + std::to_string(::getpid());
    Rows("CREATE DATABASE IF NOT EXISTS " + gone);
    std::string config = Config(prefix_, "[1]", true);
    config.replace(config.find("/" + kDb), kDb.size() + 1, "/" + gone);
    Quistel q(config);
    Amqp amqp;
    ASSERT_TRUE(WaitConsumers(amqp, {1})) << q.LogText();
    amqp.Publish(Queue(1), "SELECT 1");
    ASSERT_TRUE(q.WaitLog("执行sql:SELECT 1", 10s)) << q.LogText();
    Rows("DROP DATABASE " + gone);
    for (const auto& row : Rows("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + gone + "'"))
        support::Sql("KILL " + row.at(0).value_or("0"));
    amqp.Publish(Queue(1), "SELECT 2");
    amqp.Publish(Queue(1), "SELECT 3");
    fs::path file = q.Dir() / "ErrSql" / Today() / (Today() + " 09.txt");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(file) == "SELECT 2;\r\nSELECT 3;\r\n"; }, 15s))
        << ReadFile(file) << q.LogText();
    std::string log = q.LogText();
    EXPECT_NE(log.find("mq远程执行sql异常，对应sql：SELECT 3"), std::string::npos) << log;
    EXPECT_NE(log.find("ExecSql fault:Error 1049"), std::string::npos) << log;  // unknown database
    EXPECT_EQ(log.find("ExecSql error:"), std::string::npos) << log;
}

TEST_F(QuistelE2E, AStartupAbortKeepsTheLinesLoggedBeforeIt) {
    std::string config = Config(prefix_, "[1]", true);
    const std::string redis = support::RedisAddr();
    const std::string dead = "127.0.0.1:" + std::to_string(support::FreePort());
    config.replace(config.find(redis), redis.size(), dead);
    // Every database opened: a dozen lines queued in the last moments before the abort.
    const std::string dsn = "      connection_string: \"" + support::MysqlDsn(support::MysqlEnv(), kDb) + "\"\n";
    for (const char* db : {"user_db", "pay_db", "game_model", "game_db", "player_db"})
        config += std::string("    ") + db + ":\n" + dsn;
    Quistel q(config);
    auto status = q.Wait(15s);
    ASSERT_TRUE(status) << q.LogText();
    EXPECT_TRUE(status->Exited(1)) << status->Text();
    // Queued just before the abort: the debug file must hold them, not only the console.
    std::string files;
    for (auto& e : fs::recursive_directory_iterator(q.Dir() / "LOG"))
        if (e.is_regular_file()) files += ReadFile(e.path());
    EXPECT_NE(files.find("开始加载LogMgr"), std::string::npos) << files;
    // Six lines, or fewer with the count of those folded (every database has the same address).
    size_t opened = 0;
    const std::string mark = " identical lines folded) ";
    for (size_t at = 0; (at = files.find("成功\n------", at)) != std::string::npos; ++at) {
        size_t start = files.rfind("---->\n", at) + 6;
        if (files.compare(start, 1, "(") == 0 && files.find(mark, start) < at)
            opened += std::stoul(files.substr(start + 1));
        else
            ++opened;
    }
    EXPECT_EQ(opened, 6u) << files;
}

TEST_F(QuistelE2E, ConsumesAgainAfterTheBrokerClosesTheConnection) {
    Quistel q(Config(prefix_, "[1]", true));
    Amqp amqp;
    ASSERT_TRUE(WaitConsumers(amqp, {1})) << q.LogText();
    amqp.Publish(Queue(1), Insert(1, 1));
    ASSERT_TRUE(WaitRows(1)) << q.LogText();

    std::string ctl = support::RabbitmqCtl() + " close_all_connections e2e >/dev/null 2>&1";
    ASSERT_EQ(std::system(ctl.c_str()), 0);
    Amqp after;  // ours was closed as well
    after.Publish(Queue(1), Insert(1, 2));
    ASSERT_TRUE(WaitRows(2, 20s)) << q.LogText();
    EXPECT_TRUE(q.WaitLog("Lost the RabbitMQ connection amqp://guest:***@", 5s)) << q.LogText();
    EXPECT_TRUE(q.Running());
}

// Statements sent to the database ahead of their turn ran; when the broker connection is lost
// under them, the broker delivers their copies again, which must not run a second time. Only
// the one being handled runs again, as its ack was lost with the connection.
TEST_F(QuistelE2E, StatementsSentAheadRunOnceWhenTheBrokerConnectionIsLost) {
    Quistel q(Config(prefix_, "[1]", true));
    Amqp amqp;
    ASSERT_TRUE(WaitConsumers(amqp, {1})) << q.LogText();
    amqp.Publish(Queue(1), "DO SLEEP(1)");  // the rest waits behind it
    amqp.Publish(Queue(1), "INSERT INTO " + table_ + " (q, seq) SELECT 1, SLEEP(8)");
    for (int i : {1, 2, 1}) amqp.Publish(Queue(1), Insert(1, i));  // a repeated text too
    ASSERT_TRUE(WaitUntil([&] { return Unacked(1) == 4; }, 10s)) << Unacked(1);
    std::this_thread::sleep_for(300ms);
    // Close quistel's own connection only: other runs share the broker.
    std::string port = "$(ss -tnp | grep 'pid=" + std::to_string(q.Pid()) + ",' | grep ':" + std::to_string(support::AmqpPort()) + " ' | awk '{print $4}' | cut -d: -f2)";
    std::string ctl = support::RabbitmqCtl() + " close_connection \"$(" + support::RabbitmqCtl() + " list_connections pid peer_port "
                      "2>/dev/null | awk -v p=" + port + " '$2 == p {print $1}')\" e2e >/dev/null 2>&1";
    ASSERT_EQ(std::system(ctl.c_str()), 0);
    ASSERT_TRUE(q.WaitLog("Lost the RabbitMQ connection", 5s)) << q.LogText();
    ASSERT_TRUE(WaitRows(4, 20s)) << q.LogText();
    EXPECT_TRUE(WaitUntil([&] { return Unacked(1) == 0; }, 10s)) << Unacked(1);
    std::this_thread::sleep_for(500ms);
    // The slow one (seq 0) runs again when it was sent first, not when it was sent ahead too.
    std::vector<std::string> ahead;
    int slow = 0;
    for (auto& r : Rows("SELECT seq FROM " + table_ + " ORDER BY id")) {
        if (*r[0] == "0") ++slow;
        else ahead.push_back(*r[0]);
    }
    EXPECT_EQ(ahead, (std::vector<std::string>{"1", "2", "1"})) << q.LogText();
    EXPECT_GE(slow, 1);
    EXPECT_LE(slow, 2);
}

// A queue deleted under its consumer (by hand or a clean-up script): quistel must not go
// deaf to it but declare and consume it again.
TEST_F(QuistelE2E, ADeletedQueueIsDeclaredAndConsumedAgain) {
    Quistel q(Config(prefix_, "[1, 2]", true));
    Amqp amqp;
    ASSERT_TRUE(WaitConsumers(amqp, {1, 2})) << q.LogText();
    amqp.Delete(Queue(1));
    ASSERT_TRUE(WaitConsumers(amqp, {1, 2})) << q.LogText();
    amqp.Publish(Queue(1), Insert(1, 1));
    amqp.Publish(Queue(2), Insert(2, 1));
    ASSERT_TRUE(WaitRows(2)) << q.LogText();
    EXPECT_TRUE(q.Running());
}

// The consumer sits in one statement longer than the broker waits for a heartbeat: the
// connection must live on (or the statement would run twice), and the messages before it
// must already be acknowledged, also those whose acks were gathering while more messages
// waited behind them.
TEST_F(QuistelE2E, ASlowStatementKeepsTheConnectionAndThePreviousAcksGoOut) {
    Quistel q(Config(prefix_, "[1]", true));
    Amqp amqp;
    ASSERT_TRUE(WaitConsumers(amqp, {1})) << q.LogText();
    const int kBefore = 6, kAfter = 5;
    for (int i = 1; i <= kBefore; ++i) amqp.Publish(Queue(1), Insert(1, i));
    amqp.Publish(Queue(1), "INSERT INTO " + table_ + " (q, seq) SELECT 1, SLEEP(40) + 100");
    for (int i = 1; i <= kAfter; ++i) amqp.Publish(Queue(1), Insert(1, 100 + i));
    ASSERT_TRUE(WaitRows(kBefore)) << q.LogText();
    // The slow one and those behind it are out; the ones before are done and acknowledged.
    EXPECT_TRUE(WaitUntil([&] { return Unacked(1) == 1 + kAfter; }, 10s)) << Unacked(1);
    ASSERT_TRUE(WaitRows(kBefore + 1 + kAfter, 60s)) << q.LogText();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Count(), kBefore + 1 + kAfter);
    EXPECT_EQ(Unacked(1), 0);
    EXPECT_EQ(q.LogText().find("Lost the RabbitMQ connection"), std::string::npos) << q.LogText();
}

TEST_F(QuistelE2E, ASlowStatementHoldsUpOnlyItsOwnQueue) {
    Quistel q(Config(prefix_, "[1, 2]", true));
    Amqp amqp;
    ASSERT_TRUE(WaitConsumers(amqp, {1, 2})) << q.LogText();
    amqp.Publish(Queue(1), "DO SLEEP(5)");
    amqp.Publish(Queue(1), Insert(1, 1));
    const int kOther = 50;
    for (int i = 1; i <= kOther; ++i) amqp.Publish(Queue(2), Insert(2, i));
    ASSERT_TRUE(WaitRows(kOther, 4s)) << q.LogText();
    // The other queue is through while the first still waits behind its slow statement.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM " + table_ + " WHERE q = 1").at(0).at(0), "0");
    ASSERT_TRUE(WaitRows(kOther + 1, 15s)) << q.LogText();
}

// Stops the shared broker for a few seconds: the guard restarts it on every way out.
TEST_F(QuistelE2E, StartsConsumingOnceTheBrokerComesUp) {
    const std::string services = RepoRoot() + "/scripts/services.sh";
    if (!fs::exists(services)) GTEST_SKIP() << "scripts/services.sh is not there";
    struct BrokerGuard {
        std::string script;
        ~BrokerGuard() { std::system((script + " start-rabbitmq >/dev/null 2>&1").c_str()); }
    } guard{services};
    ASSERT_EQ(std::system((services + " stop-rabbitmq >/dev/null 2>&1").c_str()), 0);

    Quistel q(Config(prefix_, "[1]", true));
    EXPECT_TRUE(q.WaitLog("Failed to connect to RabbitMQ: amqp://guest:***@", 10s)) << q.LogText();
    ASSERT_TRUE(q.Running());
    ASSERT_EQ(std::system((services + " start-rabbitmq >/dev/null 2>&1").c_str()), 0);

    Amqp amqp;
    amqp.Declare(Queue(1), true);
    amqp.Publish(Queue(1), Insert(1, 1));
    ASSERT_TRUE(WaitRows(1, 45s)) << q.LogText();
    EXPECT_EQ(q.LogText().find(":guest@"), std::string::npos) << "password in a log line";
}

}  // namespace
