// One client connection to the server, used by one task at a time (the pool hands it out).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "tessel/mysqlUtil/dsn.h"
#include "tessel/mysqlUtil/error.h"
#include "tessel/mysqlUtil/stmtCache.h"
#include "tessel/mysqlUtil/values.h"

struct st_mysql;
struct st_mysql_stmt;
struct st_mysql_res;

namespace mysqlUtil {
namespace detail {
struct ParamBinds;   // a statement's parameter buffers
struct ResultBinds;  // a statement's result buffers
}

/// Errors after which the server is gone from this connection.
bool IsLostConnection(unsigned code);

class Conn {
public:
    static Error Open(const Dsn& dsn, size_t stmtCacheSize, std::unique_ptr<Conn>* out);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    /// False when the server has closed the connection while it sat idle (restart, timeout, kill).
    bool Alive() const;
    /// When the pool last took it back, and from which thread (a tag of that thread).
    std::chrono::steady_clock::time_point returned{};
    const void* home = nullptr;
    /// True after an error that leaves the connection unusable; the pool then discards it.
    bool Broken() const { return broken_; }
    /// Gives it up: the pool discards it on return.
    void MarkBroken() { broken_ = true; }
    /// The library's handle, to read what the server reported with the last answer.
    st_mysql* Native() const { return m_; }
    /// Set once the session reports its state changes to this client (see sessionState.h).
    bool sessionTracked = false;
    /// True when the call that just failed on this task gave up at a time-out of the data-source
    /// name (dial, read, write): the server is slow or gone, and trying again would wait as long.
    /// Asked right after the failed call; the connection is then broken.
    bool TimedOut();

    /// Runs sql unchanged over the text protocol; result sets are read and dropped.
    Error Exec(std::string_view sql, ExecResult* result);
    /// Exec in two halves: the server answers sent statements in the order they were sent,
    /// so several may be sent before the first answer is read.
    Error Send(std::string_view sql);
    Error Read(ExecResult* result);

    /// Runs sql as a prepared statement (cached) with args for its placeholders. Rows, when
    /// given, receive at most maxRows rows (0: all). *executed tells whether the statement
    /// may have reached the execute step (false: it certainly did not run).
    Error Run(std::string_view sql, const Args& args, ExecResult* result, Rows* rows, size_t maxRows,
              bool* executed);

    /// A read-only prepared query for QueryAhead.
    struct Query {
        std::string_view sql;
        const Args* args = nullptr;
        Rows* rows = nullptr;
        size_t maxRows = 0;
        Error err;
        bool answered = false;  // false: the connection broke before its answer was read
    };
    /// Runs queries as Run does, each sent behind the one before before any answer is read:
    /// the server goes from one to the next without a round trip between them. The caller
    /// keeps what is sent unread within the sockets' buffers. Queries past the statement cache's
    /// capacity, and after a break those not answered, are left unanswered: they only read, so
    /// the caller may run them again.
    void QueryAhead(std::span<Query* const> queries);

    size_t CachedStatements() const { return cache_.Size(); }

private:
    // The use-th statement of sql on this connection (see StmtCache), prepared when new.
    Error Statement(std::string_view sql, int use, st_mysql_stmt** out);
    Error BindArgs(std::string_view sql, int use, st_mysql_stmt* st, const Args& args, detail::ParamBinds* pb);
    Error ExecuteFailed(st_mysql_stmt* st);
    // Reads an executed statement's answer: counts, rows, further results.
    Error Collect(st_mysql_stmt* st, ExecResult* result, Rows* rows, size_t maxRows);
    Error FetchRows(st_mysql_stmt* st, Rows* rows, size_t maxRows);
    Error DrainResults(st_mysql_stmt* st);
    explicit Conn(st_mysql* m, size_t stmtCacheSize);
    Error Fail();  // the connection's last error, marking it broken when it is
    st_mysql* m_;
    int fd_ = -1;  // the socket, also once the library has closed it
    // Result buffers of the cached statements that have answered with rows; declared before
    // the cache, whose closing of a statement drops them.
    std::unordered_map<st_mysql_stmt*, std::unique_ptr<detail::ResultBinds>> results_;
    StmtCache cache_;
    bool broken_ = false;
};

}  // namespace mysqlUtil
