#include "center/quistel/internal/streamApply.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "center/common/metrics/quistel.h"
#include "center/quistel/internal/execSql.h"
#include "center/quistel/internal/sqlErrList.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/mysqlUtil/pinned.h"
#include "tessel/mysqlUtil/sessionState.h"
#include "tessel/stringUtil/forLog.h"
#include "tessel/taskUtil/fdLoop.h"

namespace internal {
namespace {

using Clock = std::chrono::steady_clock;
using mysqlUtil::Conn;
using mysqlUtil::Error;

// One transaction takes at most this many statements, and stays open at most this long while
// more are in hand: one commit (one flush of the database's log) for the lot, and the position
// row not locked for long.
constexpr size_t kGroupMax = 256;
constexpr auto kGroupTime = std::chrono::milliseconds(100);
// Statements sent ahead of their turn, and their text, at most: while the server writes a long
// answer it reads nothing, so what was sent behind it must fit in the sockets' buffers.
constexpr size_t kMaxAhead = 8;
constexpr size_t kMaxAheadBytes = 16 * 1024;
// While the database cannot be reached: retries from 50 ms, doubling up to 10 s; one log line
// per 10 s at most.
constexpr auto kFirstWait = std::chrono::milliseconds(50);
constexpr auto kMaxWait = std::chrono::seconds(10);
constexpr auto kLogEvery = std::chrono::seconds(10);
// A lone statement waits this long for the stream's named lock (seconds).
constexpr int kLockWaitSeconds = 30;

void Sleep(std::chrono::milliseconds d) {
    if (taskUtil::CanWaitFd()) {
        taskUtil::WaitFd(-1, 0, static_cast<int>(d.count()));
    } else {
        std::this_thread::sleep_for(d);
    }
}

// Refusals that say nothing about the statement: the transaction or the connection was taken
// away (deadlock, lock wait, killed, a server gone read-only). The statement is run again.
bool Transient(const Error& e) {
    if (e.IsFault()) return true;
    switch (e.Code()) {
        case 1205:  // lock wait timeout
        case 1213:  // deadlock: the transaction was rolled back
        case 1290:  // --read-only
        case 1305:  // savepoint gone with a rolled-back transaction
        case 1317:  // query interrupted
        case 1792:  // read-only transaction
        case 1836:  // read-only mode
        case 1927:  // connection killed
        case 4031:  // disconnected for inactivity
            return true;
        default:
            return false;
    }
}

// A prepared statement with its arguments; rows, when given, get the first row.
Error RunArgs(Conn& c, const std::string& sql, const mysqlUtil::Args& args, mysqlUtil::Rows* rows = nullptr) {
    bool executed = false;
    return c.Run(sql, args, nullptr, rows, rows ? 1 : 0, &executed);
}

std::string Table() { return configYaml::MqStreamPositionTable(); }

struct Item {
    int64_t offset;
    std::string sql;
    bool refused = false;  // dropped at its first run: not run again when the group is
};

class StreamHandler : public rabbitmq::QueueHandler {
public:
    StreamHandler(mysqlUtil::DB& db, std::string queue)
        : queue_(std::move(queue)), table_(Table()), pin_(db), lockName_("quistel:" + queue_) {}

    std::optional<int64_t> StartOffset() override {
        // The stream starts at the stored position; when the database cannot say, at its first
        // message, and the locked position skips what was applied.
        Conn* c = nullptr;
        int64_t p = -1;
        if (Error e = pin_.Get(&c); !e) e = ReadPosition(*c, false, &p);
        if (p < 0) return std::nullopt;
        position_ = p;
        metrics::StreamApplied(queue_, p);
        return p;
    }

    errorUtil::Error Handle(rabbitmq::Message& m) override {
        if (!m.Offset()) {
            logUtilPlus::ErrorLog("Stream %s: a message without x-stream-offset, not executed", queue_);
            return {};
        }
        const int64_t off = *m.Offset();
        metrics::StreamSeen(queue_, off);
        // Applied already, or a copy of one handed over before (the broker sends a stream again
        // from the chunk of the offset asked for, and again after a lost connection): acknowledged,
        // not run.
        if (off < position_ || off <= lastSeen_) return {};
        lastSeen_ = off;
        if (TooLarge(m)) {
            Commit();
            Journal(m, off);
        } else if (!mysqlUtil::MaySendAhead(m.Body())) {
            Commit();
            RunAlone(off, m.Body());
        } else {
            group_.push_back(Item{off, std::move(m.Body())});
            if (group_.size() == 1) groupStart_ = Clock::now();
            Apply(m);
            // Never with statements sent ahead: they ran in this transaction, past its position.
            if (ahead_.empty() && (!m.MoreInHand() || Full())) Commit();
        }
        return {};
    }

    void Finish() override { Commit(); }

private:
    // ---- the group: one transaction holding the position row

    // Runs the group's last statement, opening the transaction first; after a fault, the
    // group again from the stored position.
    void Apply(rabbitmq::Message& m) {
        for (;;) {
            Error e = open_ ? RunItem(group_.back(), &m) : Begin();
            if (!e) {
                Settled();
                return;
            }
            Wait(e);
        }
    }

    // Opens the transaction, locks the position row and runs the statements of the group at or
    // past the position it holds (those before it committed already).
    Error Begin() {
        Conn* c = nullptr;
        if (Error e = pin_.Get(&c)) return e;
        if (Error e = c->Exec("START TRANSACTION", nullptr)) return Broken(e);
        int64_t p = -1;
        if (Error e = ReadPosition(*c, true, &p)) return Broken(e);
        open_ = true;
        position_ = p;
        std::erase_if(group_, [p](const Item& i) { return i.offset < p; });
        for (Item& i : group_) {
            if (Error e = RunItem(i)) return e;
        }
        return {};
    }

    bool Full() const { return group_.size() >= kGroupMax || Clock::now() - groupStart_ >= kGroupTime; }

    // One statement in its own savepoint: refused, it is rolled back alone. With m, the statements
    // waiting behind it that fit the group are sent ahead on the connection, each in its savepoint,
    // so the server runs them back to back; they are read when their own turn comes.
    Error RunItem(Item& item, rabbitmq::Message* m = nullptr) {
        if (item.refused) return {};
        Conn* c = nullptr;
        if (Error e = pin_.Get(&c)) return Broken(e);
        metrics::StatementTimer timer(queue_);
        logUtilPlus::InfoLog("执行sql:%s", stringUtil::ForLog(item.sql));
        if (!ahead_.empty() && ahead_.front() != item.sql)
            return Broken(Error::Unreachable("a statement sent ahead is not the one handed over"));
        if (ahead_.empty()) {
            if (Error e = SendOne(*c, item.sql, item.offset)) return Broken(e);
        }
        if (m) SendAhead(*c, *m);
        Error sp = c->Read(nullptr);
        Error e = c->Read(nullptr);
        aheadBytes_ -= ahead_.front().size();
        ahead_.pop_front();
        if (sp) return Broken(sp);
        if (!e) return {};
        if (Transient(e)) return Broken(e);
        // Statements ran behind it already: the database's own rollback of the failed statement
        // stands for the savepoint's, which would take theirs too.
        if (ahead_.empty()) {
            if (Error r = c->Exec("ROLLBACK TO SAVEPOINT q", nullptr)) return Broken(r);
        }
        timer.Refused();
        item.refused = true;
        logUtilPlus::ErrorLog("ExecSql error:%s", stringUtil::ForLog(e.Text()));
        return {};
    }

    Error SendOne(Conn& c, const std::string& sql, int64_t offset) {
        if (Error e = c.Send("SAVEPOINT q")) return e;
        if (Error e = c.Send(sql)) return e;
        ahead_.push_back(sql);
        aheadBytes_ += sql.size();
        lastSent_ = offset;
        return {};
    }

    void SendAhead(Conn& c, rabbitmq::Message& m) {
        const int64_t limit = configYaml::MqMaxMessageBytes();
        while (ahead_.size() <= kMaxAhead && aheadBytes_ < kMaxAheadBytes && group_.size() + ahead_.size() < kGroupMax &&
               Clock::now() - groupStart_ < kGroupTime) {
            size_t room = kMaxAheadBytes - aheadBytes_;
            if (limit > 0) room = std::min(room, size_t(limit));
            auto next = m.UpcomingAt(ahead_.size() - 1, room);
            // Promised all the same: its own turn runs it.
            if (!next || next->offset <= lastSent_ || !mysqlUtil::MaySendAhead(next->body)) return;
            if (SendOne(c, next->body, next->offset)) return;  // the connection is broken: its turn finds it so
        }
    }

    // The group's position written and committed. A lost connection leaves the outcome unknown:
    // the next Begin reads the stored position, which tells.
    void Commit() {
        if (!open_ && group_.empty()) return;
        for (;;) {
            Error e = open_ ? WriteAndCommit() : Begin();
            if (e) {
                Wait(e);
                continue;
            }
            if (!open_) break;
        }
        Settled();
    }

    Error WriteAndCommit() {
        if (!ahead_.empty()) return Broken(Error::Unreachable("statements in flight past the group"));
        Conn* c = nullptr;
        if (Error e = pin_.Get(&c)) return Broken(e);
        if (!group_.empty()) {
            int64_t next = group_.back().offset + 1;
            if (Error e = RunArgs(*c, "UPDATE " + table_ + " SET next_offset = ? WHERE stream = ?", {next, queue_}))
                return Broken(e);
            if (Error e = c->Exec("COMMIT", nullptr)) return Broken(e);
            position_ = next;
            metrics::StreamApplied(queue_, next);
        } else if (Error e = c->Exec("COMMIT", nullptr)) {
            return Broken(e);
        }
        open_ = false;
        group_.clear();
        return {};
    }

    // ---- statements outside the group

    // A statement that commits by itself or changes its session: alone, under the stream's
    // named lock (which outlives the commits it makes), the position written straight after it.
    // A crash between the two runs it again at the restart.
    void RunAlone(int64_t off, const std::string& sql) {
        bool ran = false;
        for (;;) {
            Error e = TryAlone(off, sql, ran);
            if (!e) break;
            Wait(e);
        }
        Settled();
    }

    Error TryAlone(int64_t off, const std::string& sql, bool& ran) {
        Conn* c = nullptr;
        if (Error e = pin_.Get(&c)) return e;
        mysqlUtil::Rows rows;
        if (Error e = RunArgs(*c, "SELECT GET_LOCK(?, ?)", {lockName_, kLockWaitSeconds}, &rows))
            return Broken(e);
        if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0].IsInteger() || rows.rows[0][0].AsInt() != 1)
            return Broken(Error::Unreachable("stream lock " + lockName_ + " not granted in time"));
        int64_t p = -1;
        if (Error e = ReadPosition(*c, false, &p)) return Broken(e);
        position_ = std::max(position_, p);
        if (off < p) {
            RunArgs(*c, "SELECT RELEASE_LOCK(?)", {lockName_}, &rows);
            return {};
        }
        if (!ran) {
            metrics::StatementTimer timer(queue_);
            logUtilPlus::InfoLog("执行sql:%s", stringUtil::ForLog(sql));
            Error e = c->Exec(sql, nullptr);
            if (e.IsFault() && !e.OutcomeUnknown()) return Broken(e);  // it did not run: again
            ran = true;
            if (e.IsFault()) {
                // Whether it ran cannot be told: it is not run twice.
                timer.Faulted();
                logUtilPlus::ErrorLog("Stream %s: the connection was lost during a statement that runs alone; whether it "
                                      "took effect is unknown, it is not run again: %s (%s)",
                                      queue_, stringUtil::ForLog(mysqlUtil::FirstWords(sql)), e.Text());
                pin_.Drop();
                return WritePosition(off + 1);
            }
            if (e) {
                timer.Refused();
                logUtilPlus::ErrorLog("ExecSql error:%s", stringUtil::ForLog(e.Text()));
            }
        }
        if (c->Broken()) return WritePosition(off + 1);
        mysqlUtil::SessionChange change = mysqlUtil::ReadSessionChange(*c, sql);
        Error w = WriteOn(*c, off + 1);
        // A transaction the statement opened (or autocommit it turned off) is committed with the
        // position; a session it changed in other ways goes with the connection.
        if (!w && (change.transactionOpen || change.autocommitOff)) w = c->Exec("COMMIT", nullptr);
        if (change) {
            logUtilPlus::WarnLog("Statement \"%s\" changed its session (%s): the connection was reset",
                                 stringUtil::ForLog(mysqlUtil::FirstWords(sql)), change.Describe());
            pin_.Drop();
        } else if (!w) {
            RunArgs(*c, "SELECT RELEASE_LOCK(?)", {lockName_}, &rows);
        }
        if (w) {
            pin_.Drop();
            return WritePosition(off + 1);
        }
        return {};
    }

    // A message too large to run: journaled, then the position moves past it.
    void Journal(rabbitmq::Message& m, int64_t off) {
        metrics::StatementTimer timer(queue_);
        timer.Faulted();
        auto done = std::make_shared<std::atomic<bool>>(false);
        AddSqlErr(m.Body(), [done] { done->store(true); });
        while (!done->load()) Sleep(std::chrono::milliseconds(20));
        for (;;) {
            Error e = WritePosition(off + 1);
            if (!e) break;
            Wait(e);
        }
        Settled();
    }

    // The position moved to next, in a transaction of its own.
    Error WritePosition(int64_t next) {
        Conn* c = nullptr;
        if (Error e = pin_.Get(&c)) return e;
        if (Error e = WriteOn(*c, next)) return Broken(e);
        return {};
    }

    Error WriteOn(Conn& c, int64_t next) {
        if (Error e = RunArgs(c, "UPDATE " + table_ + " SET next_offset = ? WHERE stream = ? AND next_offset < ?",
                            {next, queue_, next}))
            return e;
        position_ = std::max(position_, next);
        metrics::StreamApplied(queue_, position_);
        return {};
    }

    // ---- the position row

    // The stream's stored position (its row made when missing); forUpdate: locked until the
    // transaction ends.
    Error ReadPosition(Conn& c, bool forUpdate, int64_t* out) {
        std::string q = "SELECT next_offset FROM " + table_ + " WHERE stream = ?" + (forUpdate ? " FOR UPDATE" : "");
        for (int attempt = 0;; ++attempt) {
            mysqlUtil::Rows rows;
            if (Error e = RunArgs(c, q, {queue_}, &rows)) return e;
            if (!rows.rows.empty() && !rows.rows[0].empty() && rows.rows[0][0].IsInteger()) {
                *out = rows.rows[0][0].IsSigned() ? rows.rows[0][0].AsInt() : int64_t(rows.rows[0][0].AsUint());
                return {};
            }
            if (attempt > 0) return Error::Unreachable("no position row for " + queue_);
            // A new stream: its row, committed on its own (in a transaction, after the lock of a
            // missing row is let go).
            if (forUpdate) {
                if (Error e = c.Exec("ROLLBACK", nullptr)) return e;
            }
            if (Error e = RunArgs(c, "INSERT IGNORE INTO " + table_ + " (stream, next_offset) VALUES (?, 0)", {queue_}))
                return e;
            if (forUpdate) {
                if (Error e = c.Exec("START TRANSACTION", nullptr)) return e;
            }
        }
    }

    // ---- faults

    // The connection cannot be trusted after e: given up, and with it the open transaction.
    Error Broken(Error e) {
        pin_.Drop();
        open_ = false;
        ahead_.clear();
        aheadBytes_ = 0;
        return e;
    }

    // Back-off before the next try; the queue waits, saying why at most once per 10 s.
    void Wait(const Error& e) {
        Broken(e);
        auto now = Clock::now();
        if (!failing_ || now - lastLog_ >= kLogEvery) {
            logUtilPlus::ErrorLog("Stream %s waits for the admin database (retrying, nothing is lost): %s", queue_, e.Text());
            lastLog_ = now;
        }
        failing_ = true;
        Sleep(wait_);
        wait_ = std::min<std::chrono::milliseconds>(wait_ * 2, kMaxWait);
    }

    void Settled() {
        if (failing_) logUtilPlus::InfoLog("Stream %s goes on: the admin database answers again", queue_);
        failing_ = false;
        wait_ = kFirstWait;
    }

    const std::string queue_;
    const std::string table_;
    mysqlUtil::Pinned pin_;
    const std::string lockName_;
    int64_t position_ = -1;   // the next offset to apply, as last read or committed
    int64_t lastSeen_ = -1;   // the newest offset handed over
    int64_t lastSent_ = -1;   // the newest offset sent to the server
    std::deque<std::string> ahead_;  // sent, answers not read: the front is the one running
    size_t aheadBytes_ = 0;
    std::vector<Item> group_;  // taken, not committed
    Clock::time_point groupStart_;
    bool open_ = false;  // a transaction holds the position row
    bool failing_ = false;
    Clock::time_point lastLog_;
    std::chrono::milliseconds wait_ = kFirstWait;
};

// Without an admin database nothing can be applied, nor can anything be lost: the messages
// stay in the stream.
class NoDatabase : public rabbitmq::QueueHandler {
public:
    explicit NoDatabase(std::string queue) : queue_(std::move(queue)) {}
    errorUtil::Error Handle(rabbitmq::Message&) override {
        return errorUtil::Error::Invalid("stream " + queue_ + ": no admin database");
    }

private:
    std::string queue_;
};

}  // namespace

mysqlUtil::Error CreatePositionTable() {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return Error::Invalid("no admin database (db_config.admin_db)");
    return db->Exec("CREATE TABLE IF NOT EXISTS " + Table() +
                    " (stream VARCHAR(255) NOT NULL PRIMARY KEY, next_offset BIGINT NOT NULL, "
                    "updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP) "
                    "ENGINE=InnoDB");
}

std::unique_ptr<rabbitmq::QueueHandler> NewStreamHandler(const std::string& queue) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return std::make_unique<NoDatabase>(queue);
    return std::make_unique<StreamHandler>(*db, queue);
}

}  // namespace internal
