/*
 * Runs the address parser over a table of inputs, from IPv4 and bracketed IPv6 to missing,
 * non-numeric and overflowing ports, and compares host and port.
 */
#include "tessel/netUtil/netUtil.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseRemoteAddr, Table) {
    struct Case { const char* in; const char* host; int port; };
    const Case cases[] = {
        {"10.0.0.5:51234", "10.0.0.5", 51234},
        {"[::1]:51234", "::1", 51234},
        {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
        {"no-colon", "", 0},
        {"", "", 0},
        {"host:abc", "host", 0},
        {"host:", "host", 0},
        {"host:99999999999", "host", 0},
        {":8080", "", 8080},
    };
    for (const auto& c : cases) {
        // A new parser for each case, since an address without a colon leaves both fields as they
        // were.
        netUtil::RemoteAddrParser p;
        p.parseRemoteAddr(c.in);
        EXPECT_EQ(p.Host, c.host) << c.in;
        EXPECT_EQ(p.Port, c.port) << c.in;
    }
}

}  // namespace
