/*
 * Checks which fields, masked text and durations given strings must yield, and which strings must
 * be refused. Tables of inputs go through one function each, and the failing text is reported with
 * the failure. No server is contacted, but the time-zone parameter is looked up on disk, so the
 * machine needs Asia/Shanghai in its zoneinfo directory.
 */
#include "tessel/mysqlUtil/dsn.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace mysqlUtil {
namespace {

// One accepted name and what it must parse to. The port is compared for tcp only, so the value in
// the unix row has no effect.
struct Good {
    const char* text;
    const char* user;
    const char* password;
    const char* net;
    const char* host;  // tcp host, or unix socket path
    unsigned port;
    const char* db;
};

TEST(ParseDsn, ReadsEveryPartOfTheName) {
    const Good cases[] = {
        {"root:pw@tcp(127.0.0.1:3306)/admin", "root", "pw", "tcp", "127.0.0.1", 3306, "admin"},
        {"u@tcp(db.local:13306)/x?charset=utf8mb4", "u", "", "tcp", "db.local", 13306, "x"},
        {"u:@tcp(h)/x", "u", "", "tcp", "h", 3306, "x"},
        {"u:p:q@tcp(h:1)/x", "u", "p:q", "tcp", "h", 1, "x"},             // first colon splits
        {"u:p@ss@tcp(h:1)/x", "u", "p@ss", "tcp", "h", 1, "x"},           // last '@' before the slash
        {"u:p/w@tcp(h:1)/x", "u", "p/w", "tcp", "h", 1, "x"},             // last slash is the db's
        {"u:pw@tcp([::1]:3307)/x", "u", "pw", "tcp", "::1", 3307, "x"},
        {"u:pw@unix(/run/mysqld/mysqld.sock)/x", "u", "pw", "unix", "/run/mysqld/mysqld.sock", 3306, "x"},
        {"u:pw@/x", "u", "pw", "tcp", "127.0.0.1", 3306, "x"},
        {"u:pw@tcp(h:1)/", "u", "pw", "tcp", "h", 1, ""},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.text);
        Dsn d;
        // An Error is true when something failed. The second parse runs only then, to print the
        // reason, and the assertion ends the test, so later rows are not tried.
        ASSERT_FALSE(ParseDsn(c.text, &d)) << ParseDsn(c.text, &d).Text();
        EXPECT_EQ(d.user, c.user);
        EXPECT_EQ(d.password, c.password);
        EXPECT_EQ(d.net, c.net);
        EXPECT_EQ(d.net == "tcp" ? d.host : d.addr, c.host);
        if (d.net == "tcp") {
            EXPECT_EQ(d.port, c.port);
        }
        EXPECT_EQ(d.dbName, c.db);
    }
}

TEST(ParseDsn, HonoursKnownParametersAndIgnoresOthers) {
    Dsn d;
    // The zone is written with %2F because a plain '/' would be taken for the one before the
    // database name. "bare" has no '=', and foo and autocommit are unknown; all three must pass
    // without an error.
    ASSERT_FALSE(ParseDsn("u:p@tcp(h:1)/x?charset=utf8mb4,utf8&timeout=1.5s&readTimeout=30s&writeTimeout=1m"
                          "&parseTime=True&loc=Asia%2FShanghai&multiStatements=1&foo=bar&bare&autocommit=0&tls=skip-verify",
                          &d));
    EXPECT_EQ(d.charsets, (std::vector<std::string>{"utf8mb4", "utf8"}));
    EXPECT_EQ(d.timeout, 1500ms);
    EXPECT_EQ(d.readTimeout, 30s);
    EXPECT_EQ(d.writeTimeout, 60s);
    EXPECT_TRUE(d.parseTime);
    EXPECT_EQ(d.loc, "Asia/Shanghai");
    EXPECT_TRUE(d.multiStatements);
    EXPECT_EQ(d.tls, "skip-verify");

    Dsn plain;
    ASSERT_FALSE(ParseDsn("u:p@tcp(h:1)/x", &plain));
    EXPECT_EQ(plain.charsets, std::vector<std::string>{"utf8mb4"});
    EXPECT_EQ(plain.timeout, 0ns);
    EXPECT_EQ(plain.readTimeout, 0ns);
    EXPECT_FALSE(plain.readTimeoutGiven);  // a handle may then bound it (DB::DefaultReadTimeout)
    EXPECT_EQ(plain.writeTimeout, 0ns);
    EXPECT_FALSE(plain.parseTime);
    Dsn unbounded;
    // The time-out is 0 here as in the plain name above; only readTimeoutGiven tells the two
    // apart.
    ASSERT_FALSE(ParseDsn("u:p@tcp(h:1)/x?readTimeout=0", &unbounded));
    EXPECT_EQ(unbounded.readTimeout, 0ns);
    EXPECT_TRUE(unbounded.readTimeoutGiven);
    EXPECT_EQ(plain.loc, "UTC");
    EXPECT_EQ(plain.tls, "false");
}

// The rows fail at different stages: 99999 has five digits and passes the length test but not the
// range, and "/x" gets through the address defaults before the missing user stops it.
TEST(ParseDsn, RejectsMalformedNamesWithAReason) {
    const char* bad[] = {
        "root:pw@tcp(127.0.0.1:3306)admin",        // no slash
        "",                                        // empty
        "u:p@tcp(h:1/x",                           // unterminated address
        "u:p@tcph:1)/x",                           // stray bracket
        "u:p@udp(h:1)/x",                          // unknown network
        "u:p@tcp(h:99999)/x",                      // port out of range
        "u:p@tcp(h:abc)/x",                        // port not a number
        "u:p@tcp(::1:3306)/x",                     // IPv6 without brackets
        "u:p@tcp(h:1)/x?timeout=5",                // duration without unit
        "u:p@tcp(h:1)/x?readTimeout=-1s",          // negative duration
        "u:p@tcp(h:1)/x?parseTime=yes",            // not a boolean
        "u:p@tcp(h:1)/x?tls=custom",               // no such TLS setting
        "u:p@tcp(h:1)/x?loc=Mars%2FOlympus",       // unknown zone
        "u:p@tcp(h:1)/x?loc=..%2F..%2Fetc%2Fpasswd",
        "u:p@tcp(h:1)/x?charset=%zz",              // bad escape
        "u:p@tcp(h:1)/x?charset=utf8,",            // empty charset name
        "/x",                                      // no user: the library would use the system login
        ":pw@tcp(h:1)/x",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        Dsn d;
        Error e = ParseDsn(text, &d);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.Kind(), ErrorKind::Invalid);
        // Searching backwards from position 0 can match only there, which makes this a prefix
        // test.
        EXPECT_EQ(e.Text().rfind("invalid DSN: ", 0), 0u) << e.Text();
    }
}

TEST(ParseDsn, AMalformedNameKeepsThePasswordOutOfTheReason) {
    // The only '/' is in the password, so what precedes it reads as a network name.
    Dsn d;
    // The split falls at the '/', so "u:top" becomes the network name, which the general message
    // for an unknown network would quote.
    Error e = ParseDsn("u:top/secret@tcp(h:1)", &d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text().find("top"), std::string::npos) << e.Text();
}

// The rows without a password pass unchanged, even "tcp(h:1)/x", whose colon belongs to the port:
// with no '@' there is no user part.
TEST(MaskDsn, ReplacesOnlyThePassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"root:secret@tcp(127.0.0.1:3306)/admin?charset=utf8mb4", "root:***@tcp(127.0.0.1:3306)/admin?charset=utf8mb4"},
        {"root@tcp(127.0.0.1:3306)/admin", "root@tcp(127.0.0.1:3306)/admin"},
        {"u:p@ss:w/rd@tcp(h:1)/x", "u:***@tcp(h:1)/x"},
        {"u:@tcp(h:1)/x", "u:***@tcp(h:1)/x"},
        {"u:secret@tcp(h:1)", "u:***@tcp(h:1)"},  // malformed: still masked
        {"u:top/secret@tcp(h:1)", "u:***@tcp(h:1)"},  // no database name, a '/' in the password
        {"tcp(h:1)/x", "tcp(h:1)/x"},
        {"", ""},
    };
    for (auto [in, want] : cases) EXPECT_EQ(MaskDsn(in), want) << in;
}

// Negative durations are valid here; it is the parameter parser that refuses them for time-outs.
TEST(ParseDuration, GoForms) {
    const std::pair<const char*, std::chrono::nanoseconds> good[] = {
        {"0", 0ns}, {"5s", 5s}, {"300ms", 300ms}, {"1m30s", 90s}, {"1.5h", 5400s}, {"10us", 10us}, {"7ns", 7ns},
        {"-2s", -2s}, {".5s", 500ms},
    };
    for (auto [text, want] : good) {
        std::chrono::nanoseconds got;
        ASSERT_TRUE(ParseDuration(text, &got)) << text;
        EXPECT_EQ(got, want) << text;
    }
    // "5s3" fails on its second round, where 3 has no unit; "s" has a unit but no digits.
    for (const char* text : {"", "5", "s", "5x", "1..5s", "-", "5s3"}) {
        std::chrono::nanoseconds got;
        EXPECT_FALSE(ParseDuration(text, &got)) << text;
    }
}

}  // namespace
}  // namespace mysqlUtil
