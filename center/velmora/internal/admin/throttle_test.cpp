#include "center/velmora/internal/admin/throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace admin {
namespace {

using namespace std::chrono_literals;
using Result = LoginThrottle::Result;

const ThrottleLimits kLimits{5, 900s};

// A throttle on a hand-moved clock, with a password check that counts its calls.
struct Fixture {
    SteadyTime now = SteadyTime{} + 1000h;
    MemoryFailureBook* book = nullptr;
    LoginThrottle throttle;
    int checks = 0;

    explicit Fixture(ThrottleLimits limits = kLimits, size_t maxTracked = MemoryFailureBook::kDefaultMaxTracked)
        : throttle(limits, Own(limits, maxTracked), [this] { return now; }) {}
    std::unique_ptr<FailureBook> Own(ThrottleLimits limits, size_t maxTracked) {
        auto b = std::make_unique<MemoryFailureBook>(limits, maxTracked);
        book = b.get();
        return b;
    }
    // One sign-in whose password check gives outcome; whether the check ran and succeeded.
    bool Try(const std::string& account, const std::string& address, mysqlUtil::Error outcome = {}) {
        int before = checks;
        Result r = throttle.Login(account, address, [&] {
            ++checks;
            return outcome ? Result(outcome) : Result(std::make_shared<Admin>());
        });
        if (r.Ok()) {
            EXPECT_NE(r.Value(), nullptr);
        }
        if (checks == before) {
            EXPECT_TRUE(r.Err().IsNotFound()) << "a refusal must look like a wrong password";
        }
        return checks > before && r.Ok();
    }
    bool Refused(const std::string& account, const std::string& address) {
        int before = checks;
        Try(account, address);
        return checks == before;
    }
    void Fail(const std::string& account, const std::string& address, int times = 1) {
        for (int i = 0; i < times; ++i) Try(account, address, mysqlUtil::RecordNotFound());
    }
};

TEST(LoginThrottle, FiveFailuresOfOnePairRefuseItUntilTheWindowSinceTheFirstHasPassed) {
    Fixture f;
    f.Fail("root", "127.0.0.1", 4);
    f.now += 600s;
    f.Fail("root", "127.0.0.1");
    EXPECT_TRUE(f.Refused("root", "127.0.0.1"));       // the right password is not even checked
    EXPECT_TRUE(f.Refused("ROOT  ", "127.0.0.1"));     // the same account as the database sees it
    EXPECT_TRUE(f.Try("other", "127.0.0.1"));          // another account from the same address
    EXPECT_TRUE(f.Try("root", "127.0.0.2"));           // the same account from another address
    f.now += 299s;
    EXPECT_TRUE(f.Refused("root", "127.0.0.1"));
    f.now += 1s;                                       // 900 s after the first failure
    EXPECT_TRUE(f.Try("root", "127.0.0.1"));
}

TEST(LoginThrottle, ASuccessStartsThePairAfreshAndOtherErrorsAreNotCounted) {
    Fixture f;
    f.Fail("root", "127.0.0.1", 4);
    EXPECT_TRUE(f.Try("root", "127.0.0.1"));
    f.Fail("root", "127.0.0.1", 4);
    for (int i = 0; i < 20; ++i) f.Try("root", "127.0.0.1", mysqlUtil::Error::Unreachable(2013, "HY000", "lost"));
    EXPECT_TRUE(f.Try("root", "127.0.0.1"));
}

TEST(LoginThrottle, OneAddressFailingTenTimesTheLimitOverAllAccountsIsRefused) {
    Fixture f;
    for (int i = 0; i < 49; ++i) f.Fail("user" + std::to_string(i), "10.0.0.9");
    EXPECT_TRUE(f.Try("fresh", "10.0.0.9"));            // a success does not count against the address
    int checks = f.checks;
    f.Fail("user49", "10.0.0.9");
    EXPECT_EQ(f.checks, checks + 1) << "the fiftieth failure is still checked";
    EXPECT_TRUE(f.Refused("fresh", "10.0.0.9"));
    EXPECT_TRUE(f.Try("fresh", "10.0.0.10"));
    f.now += 900s;
    EXPECT_TRUE(f.Try("fresh", "10.0.0.9"));
}

TEST(LoginThrottle, AttemptsInFlightCountBeforeTheirPasswordIsChecked) {
    MemoryFailureBook book(kLimits);
    SteadyTime now{};
    int admitted = 0;
    for (int i = 0; i < 20; ++i) admitted += book.Begin("root", "127.0.0.1", now);
    EXPECT_EQ(admitted, 5);
    // Their outcome arrives later: the limit is reported once, whatever the number of failures.
    std::vector<Reached> r;
    for (int i = 0; i < 5; ++i) r.push_back(book.Failed("root", "127.0.0.1"));
    EXPECT_TRUE(r[0].pair);
    for (int i = 1; i < 5; ++i) EXPECT_FALSE(r[i].pair);
    EXPECT_FALSE(r[0].address);
}

TEST(LoginThrottle, TheLimitIsReportedOncePerPairAndWindow) {
    MemoryFailureBook book(kLimits);
    SteadyTime now{};
    auto failOnce = [&](const std::string& account, const std::string& address) {
        if (!book.Begin(account, address, now)) return Reached{};
        return book.Failed(account, address);
    };
    int pairReports = 0, addressReports = 0;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 60; ++i) {
            Reached r = failOnce("a" + std::to_string(i % 11), "10.1.1.1");
            pairReports += r.pair;
            addressReports += r.address;
        }
        now += 900s;
    }
    // Per round: 11 accounts fail in turn; the address limit (50) stops them after the fifth
    // failure of the first six.
    EXPECT_EQ(pairReports, 2 * 6);
    EXPECT_EQ(addressReports, 2);
}

TEST(LoginThrottle, TrackedPairsAreBoundedOldestFirstAndExpire) {
    Fixture f(kLimits, 3);
    f.Fail("a", "127.0.0.1", 5);
    ASSERT_TRUE(f.Refused("a", "127.0.0.1"));
    f.now += 1s;
    for (const char* account : {"b", "c", "d"}) f.Fail(account, "127.0.0.2");
    EXPECT_EQ(f.book->TrackedPairs(), 3u);
    EXPECT_EQ(f.book->TrackedAddresses(), 2u);
    EXPECT_TRUE(f.Try("a", "127.0.0.1"));  // its window was the oldest and made room
    f.now += 900s;
    f.Fail("e", "127.0.0.3");
    EXPECT_EQ(f.book->TrackedPairs(), 1u);
    EXPECT_EQ(f.book->TrackedAddresses(), 1u);
}

TEST(LoginThrottle, AccountKeysFoldWhatTheDatabaseComparesAlikeAndStayBounded) {
    struct Case { std::string in, want; };
    for (const Case& c : std::vector<Case>{
             {"Root", "root"}, {"root   ", "root"}, {" root", " root"}, {"管理员A", "管理员a"}, {"", ""}}) {
        EXPECT_EQ(AccountKey(c.in), c.want) << c.in;
    }
    std::string longA(100000, 'a'), longB = longA;
    longB.back() = 'b';
    EXPECT_LT(AccountKey(longA).size(), 300u);
    EXPECT_NE(AccountKey(longA), AccountKey(longB));
    EXPECT_EQ(AccountKey(longA), AccountKey(std::string(100000, 'A')));
}

// Every address of one IPv6 /64 is one caller; IPv4 and text that is no address stay as they are.
TEST(LoginThrottle, IPv6CallersCountByTheirSlash64) {
    struct Case { std::string in, want; };
    for (const Case& c : std::vector<Case>{{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
                                           {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
                                           {"::1", "::/64"},
                                           {"127.0.0.1", "127.0.0.1"},
                                           {"", ""},
                                           {"not:an:address", "not:an:address"}}) {
        EXPECT_EQ(ThrottleAddress(c.in), c.want) << c.in;
    }
    // Five guesses spread over one /64 reach the limit of one caller.
    Fixture f;
    for (int i = 1; i <= 5; ++i) {
        Result r = f.throttle.Login("root", "2001:db8:1:2::" + std::to_string(i),
                                    [] { return Result(mysqlUtil::RecordNotFound()); });
        EXPECT_FALSE(r.Ok());
    }
    bool refused = false;
    int checks = 0;
    f.throttle.Login("root", AccountKey("root"), "2001:db8:1:2:ffff::9", [&] {
        ++checks;
        return Result(std::make_shared<Admin>());
    }, &refused);
    EXPECT_TRUE(refused);
    EXPECT_EQ(checks, 0);
    f.throttle.Login("root", AccountKey("root"), "2001:db8:1:3::1", [&] {
        ++checks;
        return Result(std::make_shared<Admin>());
    }, &refused);
    EXPECT_FALSE(refused);
    EXPECT_EQ(checks, 1);
}

// Spellings the database matches to one row count as that row, whatever their text.
TEST(LoginThrottle, SignInKeysNameTheMatchedRow) {
    EXPECT_EQ(SignInKey(42, "B\u00d3B"), SignInKey(42, "bob"));
    EXPECT_NE(SignInKey(42, "bob"), SignInKey(43, "bob"));
    EXPECT_EQ(SignInKey(0, "Nobody "), SignInKey(0, "nobody"));
    EXPECT_NE(SignInKey(0, "42"), SignInKey(42, "x"));
}

}  // namespace
}  // namespace admin
