// quistel on stream queues against the local RabbitMQ and MariaDB: every statement takes effect
// exactly once, in publish order, whatever fails. The statements are not idempotent (an
// increment and an insert into a table without a unique key), so a second run shows.
// Also: a queue that cannot be declared holds back no other, on any queue type.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "tests/quistelSupport/drain.h"
#include "tests/quistelSupport/quistelSupport.h"
#include "tests/support/mysqlProxy.h"

namespace {

using namespace quistelSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::WaitUntil;

const std::string kDb = "velmora_e2e_quistel_stream";

// What one message does, and so what the tables show once it ran exactly once.
enum class Kind { Insert, Increment, Refused, Alone, Oversize };

class QuistelStream : public ::testing::Test {
protected:
    void SetUp() override {
        Rows("CREATE DATABASE IF NOT EXISTS " + kDb);
        prefix_ = UniquePrefix("e2e_stream_");
        static int n = 0;
        std::string tag = std::to_string(::getpid()) + "_" + std::to_string(++n);
        log_ = kDb + ".log" + tag;
        cnt_ = kDb + ".cnt" + tag;
        position_ = "pos" + std::to_string(::getpid());
        Rows("CREATE TABLE " + log_ + " (ord BIGINT AUTO_INCREMENT PRIMARY KEY, seq INT NOT NULL)");
        Rows("CREATE TABLE " + cnt_ + " (id INT PRIMARY KEY, n BIGINT NOT NULL)");
        Rows("INSERT INTO " + cnt_ + " VALUES (1, 0)");
    }
    void TearDown() override {
        support::Sql("DROP TABLE IF EXISTS " + log_);
        support::Sql("DROP TABLE IF EXISTS " + cnt_);
        support::Sql("DELETE FROM " + kDb + "." + position_ + " WHERE stream LIKE '" + prefix_ + "%'");
        Amqp amqp;
        for (int q : {1, 2}) amqp.Delete(Queue(q));
    }
    std::string Queue(int q = 1) const { return prefix_ + ":" + std::to_string(q); }

    std::string Config(const std::string& dsn = "", const std::string& extra = "") const {
        std::string y = BrokerConfig(support::AmqpUrl(), prefix_, "[1]", kDb,
                                     "  mq_queue_type: stream\n  mq_stream_position_table: " + position_ + "\n" + extra);
        if (!dsn.empty()) {
            std::string direct = support::MysqlDsn(support::MysqlEnv(), kDb);
            y.replace(y.find(direct), direct.size(), dsn);
        }
        return y;
    }

    // n messages, alternately an insert (seq 0, 1, 2…) and an increment; slowMs: each waits
    // that long in the server, so the drain lasts long enough for something to happen.
    std::vector<Kind> Plain(int n) const {
        std::vector<Kind> kinds;
        for (int i = 0; i < n; ++i) kinds.push_back(i % 2 ? Kind::Increment : Kind::Insert);
        return kinds;
    }
    void Publish(const std::vector<Kind>& kinds, int slowMs = 0) {
        Amqp amqp;
        std::string slow = slowMs ? " AND SLEEP(" + std::to_string(slowMs / 1000.0) + ") = 0" : "";
        int seq = 0;
        for (Kind k : kinds) {
            switch (k) {
                case Kind::Insert:
                    amqp.Publish(Queue(), "INSERT INTO " + log_ + " (seq) SELECT " + std::to_string(seq++) +
                                                  " FROM DUAL WHERE 1 = 1" + slow);
                    break;
                case Kind::Increment:
                    amqp.Publish(Queue(), "UPDATE " + cnt_ + " SET n = n + 1 WHERE id = 1" + slow);
                    break;
                case Kind::Refused:
                    // Each names a table of its own: identical log lines would be folded.
                    amqp.Publish(Queue(), "INSERT INTO " + kDb + ".no_such_table_" + std::to_string(seq) + " (x) VALUES (1)");
                    break;
                case Kind::Alone:
                    // Commits by itself: runs alone, its position written straight after.
                    amqp.Publish(Queue(), "ALTER TABLE " + cnt_ + " COMMENT = 'c" + std::to_string(seq) + "'");
                    break;
                case Kind::Oversize:
                    amqp.Publish(Queue(), "UPDATE " + cnt_ + " SET n = n + 1000 WHERE id = 1 /*" +
                                                  std::string(300, 'x') + "*/");
                    break;
            }
        }
    }

    int64_t Position() const {
        auto r = support::Sql("SELECT next_offset FROM " + position_ + " WHERE stream = '" + Queue() + "'", kDb);
        if (!r.Ok() || r.rows.empty() || !r.rows[0][0]) return -1;
        return std::stoll(*r.rows[0][0]);
    }
    bool WaitPosition(int64_t at, support::Duration t = 60s) const {
        return WaitUntil([&] { return Position() >= at; }, t, 50ms);
    }
    int64_t Rows_() const { return std::stoll(*Rows("SELECT COUNT(*) FROM " + log_).at(0).at(0)); }
    int64_t Counter() const { return std::stoll(*Rows("SELECT n FROM " + cnt_).at(0).at(0)); }

    // Empty when the tables show each message of kinds applied exactly once, inserts in
    // publish order; what differs otherwise.
    std::string Fault(const std::vector<Kind>& kinds) const {
        int64_t inserts = 0, increments = 0;
        for (Kind k : kinds) {
            inserts += k == Kind::Insert;
            increments += k == Kind::Increment;
        }
        std::string out;
        if (Counter() != increments)
            out += "counter " + std::to_string(Counter()) + ", want " + std::to_string(increments) + "; ";
        auto rows = Rows("SELECT seq FROM " + log_ + " ORDER BY ord");
        if (int64_t(rows.size()) != inserts)
            out += std::to_string(rows.size()) + " rows, want " + std::to_string(inserts) + "; ";
        for (size_t i = 0; i < rows.size(); ++i) {
            if (*rows[i][0] != std::to_string(i)) {
                out += "row " + std::to_string(i) + " is seq " + *rows[i][0];
                break;
            }
        }
        return out;
    }
    // Committed together or not at all: every offset below the stored position ran once
    // (a plain drain: one row or one increment each).
    std::string Torn() const {
        int64_t p = Position(), applied = Rows_() + Counter();
        if (p < 0 || applied == p) return {};
        return "position " + std::to_string(p) + " but " + std::to_string(applied) + " statements applied";
    }

    // A passive declaration of a stream counts no consumers (RabbitMQ 3.10); the queue listing does.
    bool WaitConsumers(int n, int q = 1) const {
        return WaitUntil([&] {
            std::string out;
            if (FILE* f = popen((support::RabbitmqCtl() + " list_queues name consumers 2>/dev/null").c_str(), "r")) {
                char buf[512];
                while (fgets(buf, sizeof buf, f)) out += buf;
                pclose(f);
            }
            auto at = ("\n" + out).find("\n" + Queue(q) + "\t");
            return at != std::string::npos && std::atoi(out.c_str() + at + Queue(q).size() + 1) >= n;
        }, 30s, 300ms);
    }
    static bool Journaled(const fs::path& dir) { return fs::exists(dir / "ErrSql"); }

    std::string prefix_, log_, cnt_, position_;
};

// SIGKILL or SIGTERM three times during a drain, each time started again: every statement
// once, in order, and at each stop the position says exactly what ran.
TEST_F(QuistelStream, StopsAndKillsMidDrainApplyEachStatementOnce) {
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
        if (sig == SIGTERM) {  // tables and stream of its own
            TearDown();
            SetUp();
        }
        const auto kinds = Plain(3000);
        auto q = std::make_unique<Quistel>(Config());
        ASSERT_TRUE(WaitConsumers(1)) << q->LogText();
        Publish(kinds, 1);
        for (int64_t at : {500, 1200, 1900}) {
            ASSERT_TRUE(WaitPosition(at)) << Position() << "\n" << q->LogText();
            q->Signal(sig);
            auto st = q->Wait(20s);
            ASSERT_TRUE(st) << q->LogText();
            EXPECT_EQ(Torn(), "");
            EXPECT_LT(Position(), 3000) << "the drain ended before the stop";
            EXPECT_FALSE(Journaled(q->Dir()));
            q = std::make_unique<Quistel>(Config());
        }
        ASSERT_TRUE(WaitPosition(3000)) << Position() << "\n" << q->LogText();
        EXPECT_EQ(Fault(kinds), "");
        EXPECT_FALSE(Journaled(q->Dir()));
        q->Kill();
    }
}

// The database kills quistel's connections four times mid-drain: the open transaction is
// lost with them and applied again from the stored position.
TEST_F(QuistelStream, KilledDatabaseConnectionsRunNothingTwice) {
    const auto kinds = Plain(3000);
    Quistel q(Config());
    ASSERT_TRUE(WaitConsumers(1)) << q.LogText();
    Publish(kinds, 1);
    int killed = 0;
    for (int64_t at : {400, 900, 1400, 1900}) {
        ASSERT_TRUE(WaitPosition(at)) << q.LogText();
        auto ids = Rows("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + kDb +
                        "' AND ID <> CONNECTION_ID() AND COMMAND <> 'Daemon'");
        for (auto& r : ids) killed += support::Sql("KILL " + *r[0]).Ok();
    }
    EXPECT_GE(killed, 4);
    ASSERT_TRUE(WaitPosition(3000)) << Position() << "\n" << q.LogText();
    EXPECT_EQ(Fault(kinds), "");
    EXPECT_FALSE(Journaled(q.Dir()));
}

// The database out of reach for several seconds (its relay cut): the stream waits, nothing is
// journaled, a line per 10 s at most, and it goes on by itself.
TEST_F(QuistelStream, ADatabaseOutageHoldsTheStreamBackAndJournalsNothing) {
    support::MysqlProxy relay("127.0.0.1", false);
    auto env = support::MysqlEnv();
    const auto kinds = Plain(1200);
    Quistel q(Config(relay.Dsn(env.user, env.password, kDb, "charset=utf8mb4&timeout=2s&readTimeout=5s")));
    ASSERT_TRUE(WaitConsumers(1)) << q.LogText();
    Publish(kinds, 1);
    ASSERT_TRUE(WaitPosition(300)) << q.LogText();
    relay.Cut(true);
    std::this_thread::sleep_for(1s);
    int64_t held = Position();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(Position(), held) << "applied while the database was out of reach";
    relay.Cut(false);
    ASSERT_TRUE(WaitPosition(1200, 60s)) << Position() << "\n" << q.LogText();
    EXPECT_EQ(Fault(kinds), "");
    EXPECT_FALSE(Journaled(q.Dir()));
    const std::string waits = "waits for the admin database";
    EXPECT_GE(Occurrences(q.Stdout(), waits), 1) << q.Stdout();
    EXPECT_LE(Occurrences(q.Stdout(), waits), 2) << q.Stdout();
    EXPECT_TRUE(q.WaitLog("goes on: the admin database answers again", 5s));
}

// Refused statements among the others: each rolled back alone, logged and dropped, its
// neighbours committed. A statement that commits by itself or turns autocommit off runs alone;
// one over mq_max_message_bytes is journaled and passed.
TEST_F(QuistelStream, RefusedStatementsAreDroppedAloneAndTheirNeighboursCommit) {
    std::vector<Kind> kinds;
    int refused = 0;
    for (int i = 0; i < 1200; ++i) {
        Kind k = i % 2 ? Kind::Increment : Kind::Insert;
        if (i % 37 == 5) k = Kind::Refused;
        if (i % 300 == 150) k = Kind::Alone;
        if (i == 700) k = Kind::Oversize;
        refused += k == Kind::Refused;
        kinds.push_back(k);
    }
    Quistel q(Config("", "  mq_max_message_bytes: 256\n"));
    ASSERT_TRUE(WaitConsumers(1)) << q.LogText();
    Publish(kinds);
    ASSERT_TRUE(WaitPosition(1200)) << Position() << "\n" << q.LogText();
    EXPECT_EQ(Fault(kinds), "");
    EXPECT_EQ(Occurrences(q.Stdout(), "ExecSql error:"), refused) << q.Stdout();
    EXPECT_EQ(Occurrences(q.Stdout(), "doesn't exist"), refused);
    // The oversize one: in the journal, not run (its +1000 is not in the counter).
    ASSERT_TRUE(WaitUntil([&] { return Journaled(q.Dir()); }, 5s));
    std::string journal;
    for (auto& e : fs::recursive_directory_iterator(q.Dir() / "ErrSql"))
        if (e.is_regular_file()) journal += support::ReadFile(e.path());
    EXPECT_EQ(Occurrences(journal, "SET n = n + 1000"), 1) << journal;
}

// A statement that turns autocommit off runs alone; its session goes with its connection, so
// the statements after it still commit (seen after a restart).
TEST_F(QuistelStream, AStatementThatChangesTheSessionDoesNotHoldBackTheNext) {
    Quistel q(Config());
    ASSERT_TRUE(WaitConsumers(1)) << q.LogText();
    Amqp amqp;
    amqp.Publish(Queue(), "SET autocommit = 0");
    for (int i = 0; i < 50; ++i) amqp.Publish(Queue(), "UPDATE " + cnt_ + " SET n = n + 1 WHERE id = 1");
    ASSERT_TRUE(WaitPosition(51)) << q.LogText();
    q.Kill();
    EXPECT_EQ(Counter(), 50);
}

// Two quistels on one stream at once: the locked position row lets each statement run once,
// in publish order.
TEST_F(QuistelStream, TwoInstancesOnOneStreamApplyEachStatementOnce) {
    const auto kinds = Plain(3000);
    Quistel a(Config()), b(Config());
    ASSERT_TRUE(WaitConsumers(2)) << a.LogText() << b.LogText();
    Publish(kinds);
    ASSERT_TRUE(WaitPosition(3000)) << Position() << "\n" << a.LogText() << b.LogText();
    EXPECT_EQ(Fault(kinds), "");
}

// The broker stops its application mid-drain and starts it again: quistel reconnects and goes
// on from the last message it took.
TEST_F(QuistelStream, ABrokerRestartMidDrainRunsNothingTwice) {
    const auto kinds = Plain(2000);
    Quistel q(Config());
    ASSERT_TRUE(WaitConsumers(1)) << q.LogText();
    Publish(kinds, 1);
    ASSERT_TRUE(WaitPosition(500)) << q.LogText();
    ASSERT_EQ(std::system((support::RabbitmqCtl() + " stop_app >/dev/null 2>&1").c_str()), 0);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(std::system((support::RabbitmqCtl() + " start_app >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(WaitPosition(2000, 90s)) << Position() << "\n" << q.LogText();
    EXPECT_EQ(Fault(kinds), "");
    EXPECT_TRUE(q.LogText().find("Connected to RabbitMQ again") != std::string::npos) << q.LogText();
}

// With db_num [1, 2] and <prefix>:1 there already with other properties (not durable), the
// second queue is declared and consumed; the first is retried with back-off and consumed once
// it can be declared.
TEST_F(QuistelStream, AQueueThatCannotBeDeclaredHoldsBackNoOther) {
    for (const char* type : {"classic", "quorum", "stream"}) {
        SCOPED_TRACE(type);
        Amqp amqp;
        ASSERT_EQ(amqp.Declare(Queue(1), false), std::nullopt);
        Quistel q(BrokerConfig(support::AmqpUrl(), prefix_, "[1, 2]", kDb,
                               std::string("  mq_queue_type: ") + type + "\n  mq_stream_position_table: " +
                                       position_ + "\n"));
        ASSERT_TRUE(q.WaitLog("Failed to declare a queue，queueName:" + Queue(1), 15s)) << q.LogText();
        ASSERT_TRUE(WaitConsumers(1, 2)) << q.LogText();
        amqp.Publish(Queue(2), "UPDATE " + cnt_ + " SET n = n + 1 WHERE id = 1");
        ASSERT_TRUE(WaitUntil([&] { return Counter() == 1; }, 15s)) << q.LogText();
        // Taken away: the retry declares it and consumes it.
        amqp.Delete(Queue(1));
        ASSERT_TRUE(WaitConsumers(1, 1)) << q.LogText();
        amqp.Publish(Queue(1), "UPDATE " + cnt_ + " SET n = n + 1 WHERE id = 1");
        ASSERT_TRUE(WaitUntil([&] { return Counter() == 2; }, 15s)) << q.LogText();
        // Said once (at fatal level, in its log file only), however often it was retried.
        EXPECT_EQ(Occurrences(q.LogText(), "Failed to declare a queue"), 1) << q.LogText();
        q.Kill();
        for (int n : {1, 2}) amqp.Delete(Queue(n));
        Rows("UPDATE " + cnt_ + " SET n = 0");
    }
}

}  // namespace
