/*
 * Checks login tokens and page exemptions against a clock moved by hand, so a day's expiry needs
 * no waiting. A successful CheckToken also renews the token, so the order of checks matters. No
 * test removes what it adds; each uses token numbers of its own.
 */
#include <gtest/gtest.h>

#include "center/common/webServer/token.h"

namespace {

using namespace webServer;
using namespace std::chrono;

// The installed function reads now through this on every call, so assigning to now moves time at
// once; the destructor uninstalls it before the object goes.
struct FakeClock {
    SteadyTime now = SteadyTime() + hours(1000);
    FakeClock() { SetTokenClockForTest([this] { return now; }); }
    ~FakeClock() { SetTokenClockForTest(nullptr); }
};

TokenInfo Info(int64_t id, std::string account) { return TokenInfo{id, std::move(account), anyUtil::Any(id), {}}; }

TEST(Token, SlidingExpiry) {
    FakeClock clock;
    AddLoginUserToken(101, Info(1, "a"));
    auto [ok, info] = CheckToken(101);
    ASSERT_TRUE(ok);
    EXPECT_EQ(info->Account, "a");
    EXPECT_EQ(info->ExpireTime, clock.now + hours(24));

    clock.now += hours(23);
    EXPECT_TRUE(CheckToken(101).first);  // renews to now + 24 h
    clock.now += hours(24);              // exactly at the expiry: still valid
    EXPECT_TRUE(CheckToken(101).first);
    clock.now += hours(24) + nanoseconds(1);
    EXPECT_FALSE(CheckToken(101).first);  // expired: refused and removed
    // Back at 1000 h, well before the last renewed expiry of 1071 h, a token still stored would
    // pass.
    clock.now = SteadyTime() + hours(1000);
    EXPECT_FALSE(CheckToken(101).first);  // gone, whatever the clock says
    EXPECT_FALSE(CheckToken(0).first);
}

TEST(Token, OneLoginPerUserAndTokenReplacement) {
    FakeClock clock;
    AddLoginUserToken(201, Info(2, "b"));
    AddLoginUserToken(202, Info(2, "b"));
    EXPECT_FALSE(CheckToken(201).first);
    EXPECT_TRUE(CheckToken(202).first);

    AddLoginUserToken(301, Info(3, "c"));
    AddLoginUserToken(301, Info(4, "d"));
    auto [ok, info] = CheckToken(301);
    ASSERT_TRUE(ok);
    EXPECT_EQ(info->Id, 4);
    EXPECT_EQ(info->UserInfo.AsInt(), 4);
}

TEST(Token, Exemptions) {
    AddSkipVerifyTokenPage("AdminApi", "Login");
    EXPECT_TRUE(IsSkipVerifyTokenPage("AdminApi", "Login"));
    EXPECT_FALSE(IsSkipVerifyTokenPage("AdminApi", "Get"));
    // Both names must match whole and in the same case.
    EXPECT_FALSE(IsSkipVerifyTokenPage("adminapi", "Login"));
    EXPECT_FALSE(IsSkipVerifyTokenPage("AdminApi_", "Login"));
}

}  // namespace
