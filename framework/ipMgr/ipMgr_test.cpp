/*
 * Walks the process-wide admission tables from empty through refused lists to a working one, then
 * counts calls to show when check functions run.
 */
#include "framework/ipMgr/ipMgr.h"

#include <gtest/gtest.h>

namespace {

// The tables are process-wide: one test walks through their life in order.
TEST(IpMgr, Admission) {
    for (const char* ip : {"127.0.0.1", "::1", "", "10.1.2.3"}) EXPECT_FALSE(ipMgr::IsIpValid(ip)) << ip;

    struct Bad { std::vector<std::string> list; const char* entry; };
    // The first list has a good address ahead of the bad one, so the check after the loop can show
    // that it was not kept. /33 exceeds the 32 bits of IPv4.
    const Bad bad[] = {{{"127.0.0.1", "bogus"}, "bogus"}, {{"10.0.0.0/33"}, "10.0.0.0/33"}, {{"10.0.0.0/"}, "10.0.0.0/"}};
    for (const auto& b : bad) {
        errorUtil::Error err = ipMgr::Init(b.list);
        ASSERT_TRUE(err) << b.entry;
        EXPECT_EQ(err.Kind(), errorUtil::ErrorKind::Invalid) << b.entry;
        EXPECT_EQ(err.Text(), std::string("admitted_ips: not an address or CIDR range: ") + b.entry);
    }
    EXPECT_FALSE(ipMgr::IsIpValid("127.0.0.1"));  // a bad list admits nothing

    // "0:0::1" is stored as "::1", the text looked up below.
    errorUtil::Error ok = ipMgr::Init({"127.0.0.1", "0:0::1", "10.1.0.0/16", "fd00::/8"});
    ASSERT_FALSE(ok) << ok.Text();
    struct Case { const char* ip; bool want; };
    const Case cases[] = {
        {"127.0.0.1", true}, {"::1", true}, {"127.0.0.2", false}, {"10.1.255.7", true}, {"10.2.0.1", false},
        {"fd12::5", true}, {"fe80::1", false}, {"", false}, {"not-an-ip", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ipMgr::IsIpValid(c.ip), c.want) << c.ip;
}

TEST(IpMgr, CheckFunctionsInOrderStopAtFirstAccept) {
    int calls[3] = {0, 0, 0};
    ipMgr::AddCheckFunc([&](const std::string&) { ++calls[0]; return false; });
    ipMgr::AddCheckFunc([&](const std::string& ip) { ++calls[1]; return ip == "192.0.2.9"; });
    ipMgr::AddCheckFunc([&](const std::string&) { ++calls[2]; return false; });
    // The second function accepts, so the third is not reached.
    EXPECT_TRUE(ipMgr::IsIpValid("192.0.2.9"));
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(calls[2], 0);

    // An address in the set is admitted without any check function being called.
    ipMgr::AddIp("192.0.2.10");
    EXPECT_TRUE(ipMgr::IsIpValid("192.0.2.10"));
    EXPECT_EQ(calls[0], 1);
    EXPECT_FALSE(ipMgr::IsIpValid(""));
    // The empty text is refused by each function, so the third is now called for the first time.
    EXPECT_EQ(calls[2], 1);
}

}  // namespace
