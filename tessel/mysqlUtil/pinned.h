// One connection of a pool held by one task across calls: for a transaction that spans several
// of them. Statements on it run in the session the earlier ones left.
#pragma once

#include <memory>

#include "tessel/mysqlUtil/conn.h"
#include "tessel/mysqlUtil/db.h"
#include "tessel/mysqlUtil/error.h"

namespace mysqlUtil {

class Pinned {
public:
    explicit Pinned(DB& db) : db_(db) {}
    ~Pinned() { Drop(); }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

    /// The connection held, taken from the pool (checked, session tracking on) when there is
    /// none. Without a connection to be had: a fault.
    Error Get(Conn** out);
    /// Gives the connection up: closed, never pooled, so whatever its session held (an open
    /// transaction, locks) ends with it.
    void Drop();
    DB& Handle() const { return db_; }

private:
    DB& db_;
    std::unique_ptr<Conn> conn_;
};

}  // namespace mysqlUtil
