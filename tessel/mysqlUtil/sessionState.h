// What a statement left behind in its session, read from the server's answer, and the way
// back to a clean session. A pooled connection runs statements of unrelated senders one after
// another: none may run in a session that an earlier one changed.
#pragma once

#include <string>
#include <string_view>

#include "tessel/mysqlUtil/conn.h"
#include "tessel/mysqlUtil/dsn.h"
#include "tessel/mysqlUtil/error.h"

namespace mysqlUtil {

/// Turns on the server's session-state tracking (state changes and the default database) for
/// this connection, once; later answers then carry what each statement changed.
Error TrackSession(Conn& conn);

/// How the last statement on a tracked connection left its session.
struct SessionChange {
    bool transactionOpen = false;  // a transaction is left open
    bool autocommitOff = false;
    bool schemaChanged = false;    // another default database
    bool stateChanged = false;     // session variables, user variables, temporary tables, ...
    bool tablesLocked = false;     // LOCK TABLES
    explicit operator bool() const {
        return transactionOpen || autocommitOff || schemaChanged || stateChanged || tablesLocked;
    }
    /// "autocommit off, transaction open, ...": what a reset undoes.
    std::string Describe() const;
};

/// Reads the server status flags and the session-state tracking of the answer just read for sql.
SessionChange ReadSessionChange(Conn& conn, std::string_view sql);

/// Back to a fresh session: mysql_reset_connection (rolls back, unlocks, drops session state),
/// then the connection's own set-up again: charset, tracking, the DSN's database. A connection
/// that cannot be brought back is marked broken, so the pool drops it.
void ResetSession(Conn& conn, const Dsn& dsn);

/// Whether sql may be sent ahead behind another statement: it begins (after blanks and
/// comments) with INSERT, UPDATE, DELETE or REPLACE, which leave the session as they found it.
/// Anything else is a barrier: what comes after it is sent once its answer is in.
bool MaySendAhead(std::string_view sql);

/// The first words of sql (at most three), for a log line.
std::string FirstWords(std::string_view sql);

}  // namespace mysqlUtil
