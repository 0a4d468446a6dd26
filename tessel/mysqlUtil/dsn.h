// The MySQL data-source name: user[:password]@net(addr)/dbname[?name=value&...].
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/mysqlUtil/error.h"

namespace mysqlUtil {

struct Dsn {
    std::string user;
    std::string password;
    std::string net = "tcp";           // "tcp" or "unix"
    std::string addr;                  // host:port for tcp, socket path for unix
    std::string host;                  // tcp only
    unsigned port = 3306;              // tcp only
    std::string dbName;
    std::vector<std::string> charsets{"utf8mb4"};  // tried in order
    std::chrono::nanoseconds timeout{0};           // dial; 0 = the system's
    std::chrono::nanoseconds readTimeout{0};
    bool readTimeoutGiven = false;     // readTimeout was in the name (see DB::DefaultReadTimeout)
    std::chrono::nanoseconds writeTimeout{0};
    std::string loc = "UTC";           // zone in which DATETIME values are read and written
    bool parseTime = false;            // DATE/DATETIME columns read as time values
    bool multiStatements = false;      // raw statements may hold several ';'-separated statements
    // tls: "false" (plain), "true" (required, certificate verified), "skip-verify" (required,
    // not verified), "preferred" (used when the server offers it, not verified).
    std::string tls = "false";
};

/// Parses a data-source name. Unknown parameter names are ignored; a malformed string,
/// an unknown network or an unreadable value of a known parameter is a Usage error.
Error ParseDsn(std::string_view text, Dsn* out);

/// The data-source name with its password written as "***" (unchanged when it has none);
/// safe for log lines and messages, also for strings that do not parse.
std::string MaskDsn(std::string_view text);

/// Go-style duration ("1.5s", "300ms", "1m30s", "0"); false when malformed.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out);

}  // namespace mysqlUtil
