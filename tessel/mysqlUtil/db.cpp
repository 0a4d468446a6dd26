#include "tessel/mysqlUtil/db.h"

#include <iterator>
#include <utility>

#include "tessel/taskUtil/fdLoop.h"

namespace mysqlUtil {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRecentlyUsed = std::chrono::milliseconds(1);

// Tells the threads apart for the pool; a connection goes back to the thread that used it last
// when it can, as a loop keeps the sockets it waited on registered.
const void* ThisThread() {
    thread_local const char tag = 0;
    return &tag;
}

}  // namespace

DB::DB(Dsn dsn, std::string masked, const PoolOptions& options)
    : dsn_(std::move(dsn)), masked_(std::move(masked)), options_(options) {}

DB::~DB() = default;

Error DB::Open(std::string_view text, const PoolOptions& options, std::unique_ptr<DB>* out) {
    Dsn dsn;
    if (Error e = ParseDsn(text, &dsn)) return e;
    std::unique_ptr<DB> db(new DB(std::move(dsn), MaskDsn(text), options));
    std::unique_ptr<Conn> first;
    if (Error e = db->Acquire(true, false, &first)) return e;
    db->Release(std::move(first));
    *out = std::move(db);
    return {};
}

Error DB::Acquire(bool fresh, bool checked, std::unique_ptr<Conn>* out) {
    std::unique_lock lock(mu_);
    for (;;) {
        while (!fresh && !idle_.empty()) {
            auto mine = idle_.end() - 1;
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if ((*it)->home != ThisThread()) continue;
                mine = std::prev(it.base());
                break;
            }
            std::unique_ptr<Conn> c = std::move(*mine);
            idle_.erase(mine);
            // The check is a system call: made outside the lock, so that threads taking
            // connections at the same time do not queue behind each other's; and skipped for
            // a connection back for less than a restart could take, as it is under load.
            lock.unlock();
            if (!checked || Clock::now() - c->returned < kRecentlyUsed || c->Alive()) {
                *out = std::move(c);
                return {};
            }
            c.reset();  // the server dropped it while it waited
            lock.lock();
            --open_;
        }
        if (options_.maxOpen <= 0 || open_ < options_.maxOpen) break;
        if (fresh && !idle_.empty()) {  // at the limit: make room by closing a pooled one
            std::unique_ptr<Conn> c = std::move(idle_.front());
            idle_.pop_front();
            --open_;
            lock.unlock();
            c.reset();
            lock.lock();
            continue;
        }
        ++waits_;
        freed_.wait(lock);
    }
    ++open_;
    ++opened_;
    Dsn dsn = dsn_;
    if (!dsn.readTimeoutGiven) dsn.readTimeout = defaultReadTimeout_;
    lock.unlock();
    Error e = Conn::Open(dsn, options_.stmtCacheSize, out);
    if (e) {
        lock.lock();
        --open_;
        lock.unlock();
        freed_.notify_one();
    }
    return e;
}

void DB::Release(std::unique_ptr<Conn> conn) {
    std::unique_lock lock(mu_);
    int64_t maxIdle = options_.maxIdle > 0 ? options_.maxIdle : PoolOptions::kDefaultMaxIdle;
    if (!conn->Broken() && int64_t(idle_.size()) < maxIdle) {
        conn->returned = Clock::now();
        conn->home = ThisThread();
        idle_.push_back(std::move(conn));
    } else {
        --open_;
        lock.unlock();
        conn.reset();
    }
    freed_.notify_one();
}

template <class Fn>
Error DB::Run(bool readOnly, Fn&& fn) {
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Conn> conn;
        // A read that meets a closed connection is simply run again: no check needed.
        if (Error e = Acquire(attempt > 0, !readOnly, &conn)) return e;
        bool executed = true;
        Error e = fn(*conn, &executed);
        bool late = e && conn->TimedOut();
        Release(std::move(conn));
        if (!e.IsFault()) return e;
        // The server went away under this connection (restart, kill, time-out). A write that
        // was sent may have taken effect: running it twice would be worse than reporting it.
        if (!readOnly && executed && e.Code() != 2006 /* not sent */) return e.WithOutcomeUnknown();
        // Otherwise once more on a new connection; not after a time-out, which the next
        // attempt would most likely wait out as well.
        if (attempt > 0 || late) return e;
    }
}

bool DB::EnterParked() {
    if (parked_.fetch_add(1, std::memory_order_relaxed) < options_.maxParked) return true;
    LeaveParked();
    return false;
}

Error DB::TooManyWaiting() {
    return Error::Unreachable(0, "HY000", "too many requests are waiting for the database");
}

Error DB::Exec(std::string_view sql, ExecResult* result) {
    bool parks = taskUtil::CanWaitFd();
    if (parks && !EnterParked()) return TooManyWaiting();
    Error err = Run(false, [&](Conn& c, bool* executed) {
        Error e = c.Exec(sql, result);
        *executed = true;
        return e;
    });
    if (parks) LeaveParked();
    return err;
}

Error DB::ExecArgs(std::string_view sql, const Args& args, ExecResult* result) {
    bool parks = taskUtil::CanWaitFd();
    if (parks && !EnterParked()) return TooManyWaiting();
    Error err = Run(false, [&](Conn& c, bool* executed) { return c.Run(sql, args, result, nullptr, 0, executed); });
    if (parks) LeaveParked();
    return err;
}

Error Tx::Exec(std::string_view sql, const Args& args, ExecResult* result) {
    bool executed = false;
    return conn_.Run(sql, args, result, nullptr, 0, &executed);
}

Error Tx::Query(std::string_view sql, const Args& args, Rows* rows, size_t maxRows) {
    rows->columns.clear();
    rows->rows.clear();
    bool executed = false;
    return conn_.Run(sql, args, nullptr, rows, maxRows, &executed);
}

Error DB::Transaction(const std::function<Error(Tx&)>& fn) {
    bool parks = taskUtil::CanWaitFd();
    if (parks && !EnterParked()) return TooManyWaiting();
    std::unique_ptr<Conn> conn;
    Error err = Acquire(false, true, &conn);
    if (!err) {
        err = conn->Exec("START TRANSACTION", nullptr);
        if (!err) {
            Tx tx(*conn);
            err = fn(tx);
            if (!err) {
                err = conn->Exec("COMMIT", nullptr);
                if (err.IsFault()) err = err.WithOutcomeUnknown();
            } else if (!conn->Broken() && conn->Exec("ROLLBACK", nullptr)) {
                conn->MarkBroken();  // a transaction left open must not go back to the pool
            }
        }
        Release(std::move(conn));
    }
    if (parks) LeaveParked();
    return err;
}

Error DB::QueryNow(std::string_view sql, const Args& args, Rows* rows, size_t maxRows) {
    return Run(true, [&](Conn& c, bool* executed) {
        rows->columns.clear();
        rows->rows.clear();
        return c.Run(sql, args, nullptr, rows, maxRows, executed);
    });
}

void DB::DefaultReadTimeout(std::chrono::nanoseconds d) {
    std::deque<std::unique_ptr<Conn>> old;
    {
        std::lock_guard lock(mu_);
        defaultReadTimeout_ = d;
        old.swap(idle_);
        open_ -= int64_t(old.size());
    }
    freed_.notify_all();
}

PoolStats DB::Stats() const {
    std::lock_guard lock(mu_);
    PoolStats s{open_, int64_t(idle_.size()), opened_, 0, waits_};
    for (const auto& c : idle_) s.statements += int64_t(c->CachedStatements());
    return s;
}

}  // namespace mysqlUtil
