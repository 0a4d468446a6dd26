// One client connection to the server, used by one task at a time (the pool hands it out).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "tessel/mysqlUtil/dsn.h"
#include "tessel/mysqlUtil/error.h"
#include "tessel/mysqlUtil/stmtCache.h"
#include "tessel/mysqlUtil/values.h"

struct st_mysql;

namespace mysqlUtil {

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
    /// When the pool last took it back.
    std::chrono::steady_clock::time_point returned{};
    /// True after an error that leaves the connection unusable; the pool then discards it.
    bool Broken() const { return broken_; }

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

    size_t CachedStatements() const { return cache_.Size(); }

private:
    explicit Conn(st_mysql* m, size_t stmtCacheSize);
    Error Fail();  // the connection's last error, marking it broken when it is
    st_mysql* m_;
    StmtCache cache_;
    bool broken_ = false;
};

}  // namespace mysqlUtil
