// The failure books against one table of cases: the memory book on a hand-moved clock and the
// Redis book against the local test server (REDIS_ADDR), whose windows pass in real time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "center/common/webServer/captureLog_test.h"
#include "center/velmora/internal/admin/redisFailureBook.h"
#include "tessel/netUtil/loopbackSocket_test.h"
#include "tessel/redisUtil/redisPool.h"

namespace admin {
namespace {

using namespace std::chrono_literals;

// Small limits, so that a window passes quickly in real time: 3 per pair, 30 per address.
const ThrottleLimits kLimits{3, 1s};

std::string TestAddress() {
    const char* env = std::getenv("REDIS_ADDR");
    return env && *env ? env : "127.0.0.1:16379";
}

enum class Kind { Memory, Redis };

// One book of either kind, with the way its window passes.
class Books : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::Memory) {
            book = std::make_unique<MemoryFailureBook>(kLimits);
        } else {
            pool = std::make_unique<redisUtil::RedisPool>(
                redisUtil::NewRedisConfig2(TestAddress(), "", 0, 0, 0, 30s, 2s));
            book = NewRedisFailureBook(*pool, prefix, kLimits);
        }
    }
    void TearDown() override {
        if (!pool) return;
        auto keys = pool->Do({"KEYS", prefix + "*"});
        for (const auto& k : keys.reply.elements) pool->Do({"DEL", k.str});
    }
    void PassWindow() {
        if (pool) {
            std::this_thread::sleep_for(kLimits.window + 50ms);
        } else {
            now += kLimits.window;
        }
    }
    bool Begin(const std::string& account, const std::string& address) { return book->Begin(account, address, now); }
    // A counted failure; what it reached.
    Reached Fail(const std::string& account, const std::string& address) {
        EXPECT_TRUE(Begin(account, address)) << account << " from " << address;
        return book->Failed(account, address);
    }

    std::unique_ptr<redisUtil::RedisPool> pool;
    std::string prefix = "test:throttle:" + std::to_string(::getpid()) + ":" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
    std::unique_ptr<FailureBook> book;
    SteadyTime now = SteadyTime{} + 1000h;
};

// One step of a case: Begin (want: admitted); the outcome of a begun attempt: Failed (want,
// wantAddress: the limits it reached), Success or Abandon; Fail, a Begin and its Failed; or the
// window passing.
struct Step {
    enum Op { Begin, Failed, Fail, Success, Abandon, Pass } op;
    const char* account = "";
    const char* address = "";
    bool want = false;
    bool wantAddress = false;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

const std::vector<Case> kCases{
    {"a pair is refused for the rest of the window of its first failure, and only that pair",
     {{Step::Fail, "a", "x"}, {Step::Fail, "a", "x"}, {Step::Fail, "a", "x", true},
      {Step::Begin, "a", "x", false}, {Step::Begin, "b", "x", true}, {Step::Begin, "a", "y", true},
      {Step::Pass}, {Step::Begin, "a", "x", true}}},
    {"a success starts the pair afresh",
     {{Step::Fail, "a", "x"}, {Step::Fail, "a", "x"}, {Step::Begin, "a", "x", true}, {Step::Success, "a", "x"},
      {Step::Fail, "a", "x"}, {Step::Fail, "a", "x"}, {Step::Fail, "a", "x", true}, {Step::Begin, "a", "x", false}}},
    {"attempts taken back do not count",
     {{Step::Begin, "a", "x", true}, {Step::Begin, "a", "x", true}, {Step::Begin, "a", "x", true},
      {Step::Abandon, "a", "x"}, {Step::Abandon, "a", "x"}, {Step::Abandon, "a", "x"},
      {Step::Abandon, "a", "x"},  // more than were counted: no credit for later
      {Step::Fail, "a", "x"}, {Step::Fail, "a", "x"}, {Step::Fail, "a", "x", true}, {Step::Begin, "a", "x", false}}},
    {"attempts in flight count before their outcome; the limit is reported once per window",
     {{Step::Begin, "a", "x", true}, {Step::Begin, "a", "x", true}, {Step::Begin, "a", "x", true},
      {Step::Begin, "a", "x", false}, {Step::Failed, "a", "x", true}, {Step::Failed, "a", "x", false},
      {Step::Failed, "a", "x", false}, {Step::Pass}, {Step::Fail, "a", "x"}, {Step::Fail, "a", "x"},
      {Step::Fail, "a", "x", true}}},
};

TEST_P(Books, CountWindowsAndOutcomesAsTheTableSays) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.op) {
                case Step::Begin: EXPECT_EQ(Begin(s.account, s.address), s.want); break;
                case Step::Failed:
                case Step::Fail: {
                    Reached r = s.op == Step::Fail ? Fail(s.account, s.address) : book->Failed(s.account, s.address);
                    EXPECT_EQ(r.pair, s.want);
                    EXPECT_EQ(r.address, s.wantAddress);
                    break;
                }
                case Step::Success: book->Succeeded(s.account, s.address); break;
                case Step::Abandon: book->Abandoned(s.account, s.address); break;
                case Step::Pass: PassWindow(); break;
            }
        }
    }
}

TEST_P(Books, AnAddressFailingOverManyAccountsIsRefused) {
    for (int i = 0; i < 29; ++i) Fail("user" + std::to_string(i), "10.0.0.9");
    ASSERT_TRUE(Begin("fresh", "10.0.0.9"));
    book->Succeeded("fresh", "10.0.0.9");  // a success does not count against the address
    Reached r = Fail("user29", "10.0.0.9");
    EXPECT_FALSE(r.pair);
    EXPECT_TRUE(r.address);
    EXPECT_FALSE(Begin("fresh", "10.0.0.9"));
    EXPECT_TRUE(Begin("fresh", "10.0.0.10"));
    PassWindow();
    EXPECT_TRUE(Begin("fresh", "10.0.0.9"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Books, ::testing::Values(Kind::Memory, Kind::Redis),
                         [](const auto& info) { return info.param == Kind::Memory ? "Memory" : "Redis"; });

// The Redis book's keys: the same for every process, bounded, and without the account in clear.
TEST(RedisFailureBook, KeysAreDigestsThatEveryInstanceDerivesAlike) {
    redisUtil::RedisPool pool(redisUtil::NewRedisConfig2(TestAddress(), "", 0, 0, 0, 30s, 2s));
    std::string prefix = "test:throttle:" + std::to_string(::getpid()) + ":keys:";
    auto a = NewRedisFailureBook(pool, prefix, kLimits), b = NewRedisFailureBook(pool, prefix, kLimits);
    std::string account = AccountKey("Secret-Looking-Account " + std::string(1000, 'z'));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE((i % 2 ? a : b)->Begin(account, "127.0.0.1", {}));
        (i % 2 ? b : a)->Failed(account, "127.0.0.1");
    }
    EXPECT_FALSE(a->Begin(account, "127.0.0.1", {}));
    EXPECT_FALSE(b->Begin(account, "127.0.0.1", {}));
    auto keys = pool.Do({"KEYS", prefix + "*"});
    ASSERT_FALSE(keys.reply.elements.empty());
    for (const auto& k : keys.reply.elements) {
        EXPECT_EQ(k.str.find("ecret"), std::string::npos) << k.str;
        EXPECT_LT(k.str.size(), prefix.size() + 64) << k.str;
        EXPECT_GT(pool.Do({"PTTL", k.str}).reply.integer, 0) << k.str << " must expire";
        pool.Do({"DEL", k.str});
    }
}

// A stream of new names and addresses keeps at most the cap of each kind; the oldest windows
// go first, the newest keep their counts.
TEST(RedisFailureBook, NewNamesAndAddressesBeyondTheCapEndTheOldestWindows) {
    redisUtil::RedisPool pool(redisUtil::NewRedisConfig2(TestAddress(), "", 0, 0, 0, 30s, 2s));
    std::string prefix = "test:throttle:" + std::to_string(::getpid()) + ":cap:";
    const ThrottleLimits limits{3, 60s};
    auto book = NewRedisFailureBook(pool, prefix, limits, 10);
    for (int i = 0; i < 3; ++i) {  // the first pair reaches its limit
        ASSERT_TRUE(book->Begin("first", "10.0.0.1", {}));
        book->Failed("first", "10.0.0.1");
    }
    EXPECT_FALSE(book->Begin("first", "10.0.0.1", {}));
    for (int i = 0; i < 200; ++i) {
        std::string n = std::to_string(i);
        ASSERT_TRUE(book->Begin("name" + n, "10.1." + std::to_string(i / 100) + "." + std::to_string(i % 100), {})) << i;
        book->Failed("name" + n, "10.1." + std::to_string(i / 100) + "." + std::to_string(i % 100));
    }
    auto keys = pool.Do({"KEYS", prefix + "*"});
    size_t pairs = 0, addresses = 0;
    for (const auto& k : keys.reply.elements) {
        pairs += k.str.find("throttle:pair:") != std::string::npos;
        addresses += k.str.find("throttle:addr:") != std::string::npos;
    }
    EXPECT_LE(pairs, 10u);
    EXPECT_LE(addresses, 10u);
    EXPECT_EQ(pool.Do({"ZCARD", prefix + "throttle:index:pair"}).reply.integer, 10);
    EXPECT_TRUE(book->Begin("first", "10.0.0.1", {}));  // its window was the oldest: gone
    for (int i = 0; i < 2; ++i) {  // the newest pair counts on
        ASSERT_TRUE(book->Begin("name199", "10.1.1.99", {}));
        book->Failed("name199", "10.1.1.99");
    }
    EXPECT_FALSE(book->Begin("name199", "10.1.1.99", {}));
    for (const auto& k : pool.Do({"KEYS", prefix + "*"}).reply.elements) pool.Do({"DEL", k.str});
}

TEST(RedisFailureBook, UnreachableRefusesEverySignInAndLogsOnceWithThePasswordMasked) {
    netUtil::testing::LoopbackSocket closed(false);  // refuses connections
    const std::string address = closed.Address();

    redisUtil::RedisPool pool(redisUtil::NewRedisConfig2(address, "s3cr3t-pw", 2, 0, 0, 30s, 1s));
    auto book = NewRedisFailureBook(pool, "t:", kLimits);
    auto& cap = testlog::Capture::Get();
    cap.Take();
    EXPECT_FALSE(book->Begin("root", "127.0.0.1", {}));
    EXPECT_FALSE(book->Begin("other", "127.0.0.2", {}));
    book->Abandoned("root", "127.0.0.1");
    auto lines = cap.Take();
    ASSERT_EQ(lines.size(), 1u);  // one line per interval, not one per call
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_NE(lines[0].text.find("sign-in throttle: Redis " + address + " db 2 cannot be reached, sign-ins are refused"),
              std::string::npos)
        << lines[0].text;
    EXPECT_NE(lines[0].text.find("connection refused"), std::string::npos) << lines[0].text;
    EXPECT_EQ(lines[0].text.find("s3cr3t-pw"), std::string::npos) << lines[0].text;
}

}  // namespace
}  // namespace admin
