/*
 * Finds out what a statement changed in its MySQL session and brings a changed session back to a
 * fresh one. TrackSession makes the server add tracking data to its answers, ReadSessionChange
 * turns the status flags and that data into a SessionChange, and ResetSession clears the session
 * and sets it up again, or marks the connection broken. conn.sessionTracked ties them together: it
 * is set once the SET has succeeded, decides whether tracking data is read, and is cleared by a
 * reset. The text helpers skip leading comments to reach a statement's first words.
 */
#include "tessel/mysqlUtil/sessionState.h"

#include <mysql.h>

#include <cctype>

namespace mysqlUtil {
namespace {

constexpr std::string_view kTracking =
    "SET SESSION session_track_state_change = ON, SESSION session_track_schema = ON";

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// sql after its leading blanks and comments. An executable comment (/*! ... */, /*M! ... */)
// is text the server runs: it ends the skip, so such a statement reads as no known word.
std::string_view SkipBlanksAndComments(std::string_view s) {
    for (;;) {
        size_t i = 0;
        while (i < s.size() && Blank(s[i])) ++i;
        s.remove_prefix(i);
        if (s.starts_with("/*!") || s.starts_with("/*M!")) return s;
        if (s.starts_with("/*")) {
            size_t end = s.find("*/", 2);
            if (end == std::string_view::npos) return {};
            s.remove_prefix(end + 2);
        } else if (s.starts_with("#") || (s.starts_with("--") && (s.size() == 2 || Blank(s[2])))) {
            size_t end = s.find('\n');
            if (end == std::string_view::npos) return {};
            s.remove_prefix(end + 1);
        } else {
            return s;
        }
    }
}

std::string FirstWord(std::string_view sql) {
    std::string_view s = SkipBlanksAndComments(sql);
    std::string w;
    for (char c : s) {
        // Stops at the first character that is not a letter, so "INSERT(" gives "INSERT", while
        // "--INSERT", which is no comment without a blank after the dashes, gives an empty word.
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
        w.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return w;
}

bool Tracked(MYSQL* m, enum_session_state_type type) {
    const char* data = nullptr;
    size_t len = 0;
    return mysql_session_track_get_first(m, type, &data, &len) == 0;
}

}  // namespace

Error TrackSession(Conn& conn) {
    if (conn.sessionTracked) return {};
    // The flag is set only after the SET succeeds, so a failed attempt is made again by the next
    // call.
    if (Error e = conn.Exec(kTracking, nullptr)) return e;
    conn.sessionTracked = true;
    return {};
}

std::string SessionChange::Describe() const {
    std::string out;
    auto add = [&](const char* what) {
        if (!out.empty()) out += ", ";
        out += what;
    };
    if (autocommitOff) add("autocommit off");
    if (transactionOpen) add("transaction open");
    if (schemaChanged) add("default database changed");
    if (tablesLocked) add("tables locked");
    if (stateChanged) add("session state changed");
    return out;
}

SessionChange ReadSessionChange(Conn& conn, std::string_view sql) {
    SessionChange c;
    MYSQL* m = conn.Native();
    unsigned int status = 0;
    if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_STATUS, &status) == 0) {
        c.transactionOpen = (status & SERVER_STATUS_IN_TRANS) != 0;
        // The server sets this bit while autocommit is on, so its absence is the change. If the
        // flags cannot be read at all, both fields stay false.
        c.autocommitOff = (status & SERVER_STATUS_AUTOCOMMIT) == 0;
    }
    if (conn.sessionTracked) {
        c.schemaChanged = Tracked(m, SESSION_TRACK_SCHEMA);
        c.stateChanged = Tracked(m, SESSION_TRACK_STATE_CHANGE);
    }
    // The server reports no state change for LOCK TABLES, yet the locks stay with the session.
    c.tablesLocked = FirstWord(sql) == "LOCK";
    return c;
}

void ResetSession(Conn& conn, const Dsn& dsn) {
    MYSQL* m = conn.Native();
    // A session without a database of its own cannot be taken back to none; prepared
    // statements would not survive the reset: such a connection is given up instead.
    if (dsn.dbName.empty() || conn.CachedStatements() > 0 || mysql_reset_connection(m) != 0) {
        conn.MarkBroken();
        return;
    }
    // The reset puts session variables back to their defaults, the tracking ones included. Without
    // clearing the flag, TrackSession below would return at once and leave tracking unset.
    conn.sessionTracked = false;
    const char* charset = mysql_character_set_name(m);
    if ((charset && mysql_set_character_set(m, charset) != 0) || mysql_select_db(m, dsn.dbName.c_str()) != 0 ||
        TrackSession(conn)) {
        conn.MarkBroken();
    }
}

bool MaySendAhead(std::string_view sql) {
    std::string w = FirstWord(sql);
    return w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "REPLACE";
}

std::string FirstWords(std::string_view sql) {
    std::string_view s = SkipBlanksAndComments(sql);
    std::string out;
    int words = 0;
    size_t i = 0;
    while (i < s.size() && words < 3 && out.size() < 80) {
        if (Blank(s[i])) {
            while (i < s.size() && Blank(s[i])) ++i;
            // A run of blanks becomes one space, except after the third word or at the end: "LOCK
            // TABLES t READ" stops at the blank behind "t" and gives "LOCK TABLES t".
            if (++words < 3 && i < s.size()) out.push_back(' ');
            continue;
        }
        out.push_back(s[i++]);
    }
    return out;
}

}  // namespace mysqlUtil
