// A database handle: a pool of connections to one database, safe for use by many tasks at once.
// Lost connections are replaced: a server restart needs no restart of the service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "tessel/mysqlUtil/conn.h"
#include "tessel/mysqlUtil/dsn.h"
#include "tessel/mysqlUtil/error.h"
#include "tessel/mysqlUtil/values.h"

namespace mysqlUtil {

struct PoolOptions {
    int64_t maxOpen = 0;          // <= 0: no limit
    int64_t maxIdle = 0;          // <= 0: kDefaultMaxIdle
    size_t stmtCacheSize = 64;    // prepared statements kept per connection
    // Requests on fibers waiting for this database at once (parked for a connection or an
    // answer); one more is refused at once, so an outage cannot pile them up without end.
    int64_t maxParked = 4096;
    static constexpr int64_t kDefaultMaxIdle = 16;
};

struct PoolStats {
    int64_t open = 0;     // connections that exist now
    int64_t idle = 0;     // of which waiting in the pool
    int64_t opened = 0;   // connections opened since the handle was made
    int64_t statements = 0;  // prepared statements held by the idle connections
    int64_t waits = 0;    // times a caller waited for a connection at the maxOpen limit
};

class Conn;

/// The statements of one transaction, all on one connection (see DB::Transaction).
class Tx {
public:
    explicit Tx(Conn& conn) : conn_(conn) {}
    /// A prepared statement with '?' placeholders, as DB::ExecArgs.
    Error Exec(std::string_view sql, const Args& args, ExecResult* result = nullptr);
    /// A prepared query, as DB::Query (never gathered with other tasks' queries).
    Error Query(std::string_view sql, const Args& args, Rows* rows, size_t maxRows = 0);

private:
    Conn& conn_;
};

class DB {
public:
    /// Parses the data-source name and opens one connection to check that the server is
    /// there, accepts the login and has the database. The connection stays in the pool.
    static Error Open(std::string_view dsn, const PoolOptions& options, std::unique_ptr<DB>* out);
    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    /// Every call waits at most as the data-source name's time-outs say (dial, read, write);
    /// one that gives up is a fault, and its connection is discarded. On a fiber of a loop that
    /// watches sockets the call parks it while it waits, and the thread serves the others.
    /// A write whose connection was lost after it was sent reports OutcomeUnknown.

    /// Runs the text unchanged over the text protocol, without parameters.
    Error Exec(std::string_view sql, ExecResult* result = nullptr);
    /// Runs a statement with '?' placeholders as a prepared statement.
    Error ExecArgs(std::string_view sql, const Args& args, ExecResult* result = nullptr);
    /// Runs a prepared query and collects at most maxRows rows (0: all). On a fiber, the query
    /// waits parked and goes out with the other queries of the thread's loop round, on one
    /// connection, one behind the other.
    Error Query(std::string_view sql, const Args& args, Rows* rows, size_t maxRows = 0);

    /// Runs fn inside START TRANSACTION ... COMMIT on one connection; an error from fn (or from
    /// a statement) rolls back and is returned. Never run again after a lost connection: a
    /// COMMIT whose answer was lost reports OutcomeUnknown.
    Error Transaction(const std::function<Error(Tx&)>& fn);

    /// When the data-source name gives no readTimeout, reads on this handle wait at most d
    /// (0: no limit): on connections made from now on; the idle ones are replaced.
    void DefaultReadTimeout(std::chrono::nanoseconds d);

    const Dsn& Config() const { return dsn_; }
    /// The data-source name as given, password masked.
    const std::string& MaskedDsn() const { return masked_; }
    PoolStats Stats() const;

private:
    friend class Pipeline;  // takes a connection for as long as it has statements in flight
    DB(Dsn dsn, std::string masked, const PoolOptions& options);
    // Runs fn on a pooled connection; after a lost connection, once more on a new one when
    // the statement cannot have taken effect (or only reads).
    template <class Fn> Error Run(bool readOnly, Fn&& fn);
    // fresh: a new connection. checked: a pooled one is first tested for a server that has
    // closed it (one system call), for statements that must not be sent where they may fail
    // after running.
    Error Acquire(bool fresh, bool checked, std::unique_ptr<Conn>* out);
    void Release(std::unique_ptr<Conn> conn);
    Error QueryNow(std::string_view sql, const Args& args, Rows* rows, size_t maxRows);
    Error QueryGathered(std::string_view sql, const Args& args, Rows* rows, size_t maxRows);
    // Arranges for the queries gathered on this thread to be sent: false when the thread has no
    // loop to do it.
    bool ScheduleGathered();
    void RunGathered();  // the loop's turn for the queries gathered on this thread
    void RunGroup(std::span<Conn::Query* const> group);
    // A request on a fiber starts waiting for the database: false (and nothing counted) when
    // maxParked are waiting already.
    bool EnterParked();
    void LeaveParked() { parked_.fetch_sub(1, std::memory_order_relaxed); }
    static Error TooManyWaiting();

    const Dsn dsn_;
    const std::string masked_;
    const PoolOptions options_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::deque<std::unique_ptr<Conn>> idle_;  // back: most recently returned
    int64_t open_ = 0;
    int64_t opened_ = 0;
    std::atomic<int64_t> parked_{0};
    int64_t waits_ = 0;
    std::chrono::nanoseconds defaultReadTimeout_{0};  // under mu_
};

}  // namespace mysqlUtil
