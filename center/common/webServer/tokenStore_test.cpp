// The token stores: the Redis one against the local test server (REDIS_ADDR), two store
// objects standing for two velmora instances; the unreachable case against a closed port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "center/common/webServer/captureLog_test.h"
#include "center/common/webServer/tokenStore.h"
#include "tessel/netUtil/loopbackSocket_test.h"
#include "tessel/redisUtil/redisPool.h"
#include "tessel/stringUtil/split.h"

namespace {

using namespace webServer;
using namespace std::chrono_literals;
using anyUtil::Any;

struct User : anyUtil::Record {
    int64_t id;
    std::string name;
    User(int64_t i, std::string n) : id(i), name(std::move(n)) {}
    std::string TypeName() const override { return "User"; }
    std::vector<std::pair<std::string, Any>> Fields() const override { return {{"name", Any(name)}}; }
};

UserInfoCodec Codec() {
    return {[](const Any& a) -> std::optional<std::string> {
                auto u = a.AsRecordOf<User>();
                if (!u) return std::nullopt;
                return std::to_string(u->id) + "|" + u->name;
            },
            [](std::string_view s) -> std::optional<Any> {
                auto bar = s.find('|');
                if (bar == std::string_view::npos) return std::nullopt;
                auto id = stringUtil::StringToInt64(s.substr(0, bar));
                if (!id) return std::nullopt;
                return Any(std::make_shared<User>(*id, std::string(s.substr(bar + 1))));
            }};
}

TokenInfo Info(int64_t id, std::string name) {
    return TokenInfo{id, name, Any(std::make_shared<User>(id, name)), {}};
}

std::string TestAddress() {
    const char* env = std::getenv("REDIS_ADDR");
    return env && *env ? env : "127.0.0.1:16379";
}

std::string NameOf(const std::shared_ptr<const TokenInfo>& info) {
    return info ? info->UserInfo.AsRecordOf<User>()->name : "<none>";
}

// Two stores on one server under a prefix of this test run, its keys removed afterwards.
class RedisTokens : public ::testing::Test {
protected:
    redisUtil::RedisPool pool{redisUtil::NewRedisConfig2(TestAddress(), "", 0, 0, 0, 30s, 2s)};
    std::string prefix = "test:token:" + std::to_string(::getpid()) + ":";
    std::shared_ptr<TokenStore> a = NewRedisTokenStore(pool, prefix, Codec());
    std::shared_ptr<TokenStore> b = NewRedisTokenStore(pool, prefix, Codec());

    void TearDown() override {
        auto keys = pool.Do({"KEYS", prefix + "*"});
        for (const auto& k : keys.reply.elements) pool.Do({"DEL", k.str});
    }
    int64_t Ttl(const std::string& key) { return pool.Do({"PTTL", prefix + key}).reply.integer; }
};

TEST_F(RedisTokens, SharedLoginsOneLoginPerUserAndRenewal) {
    ASSERT_TRUE(a->Add(-101, Info(1, "ann")));
    auto [ok, info] = b->Check(-101);  // signed in on one instance, called on the other
    ASSERT_TRUE(ok);
    EXPECT_EQ(info->Id, 1);
    EXPECT_EQ(info->Account, "ann");
    EXPECT_EQ(NameOf(info), "ann");

    // Sliding expiry: both keys are renewed to the full lifetime by a check.
    pool.Do({"PEXPIRE", prefix + "-101", "5000"});
    pool.Do({"PEXPIRE", prefix + "user:1", "5000"});
    EXPECT_TRUE(a->Check(-101).first);
    EXPECT_GT(Ttl("-101"), 86'000'000);
    EXPECT_GT(Ttl("user:1"), 86'000'000);

    // The same user again on the other instance: the first token is gone for both.
    ASSERT_TRUE(b->Add(102, Info(1, "ann")));
    EXPECT_FALSE(a->Check(-101).first);
    EXPECT_FALSE(b->Check(-101).first);
    EXPECT_TRUE(a->Check(102).first);
    EXPECT_EQ(pool.Do({"GET", prefix + "user:1"}).reply.str, "102");

    // A token number reused for another user replaces the entry and the first user's pointer,
    // so that user's next sign-in cannot remove the new owner's login.
    ASSERT_TRUE(a->Add(102, Info(2, "bob")));
    EXPECT_EQ(NameOf(b->Check(102).second), "bob");
    EXPECT_EQ(pool.Do({"EXISTS", prefix + "user:1"}).reply.integer, 0);
    ASSERT_TRUE(a->Add(103, Info(1, "ann")));
    EXPECT_EQ(NameOf(b->Check(102).second), "bob");
    EXPECT_EQ(NameOf(b->Check(103).second), "ann");

    EXPECT_FALSE(a->Check(0).first);
    EXPECT_FALSE(a->Check(999).first);
}

TEST_F(RedisTokens, ExpiredAndUnreadableRecordsAreRefused) {
    ASSERT_TRUE(a->Add(201, Info(3, "cy")));
    pool.Do({"PEXPIRE", prefix + "201", "1"});
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(b->Check(201).first);

    auto& cap = testlog::Capture::Get();
    cap.Take();
    pool.Do({"HSET", prefix + "202", "id", "4", "account", "x", "user", "no bar here"});
    EXPECT_FALSE(a->Check(202).first);
    auto lines = cap.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("cannot be read"), std::string::npos) << lines[0].text;

    // A record the codec does not know is not stored, and the sign-in is told so.
    struct Other : anyUtil::Record {
        std::string TypeName() const override { return "Other"; }
        std::vector<std::pair<std::string, Any>> Fields() const override { return {}; }
    };
    EXPECT_FALSE(a->Add(203, TokenInfo{5, "o", Any(std::make_shared<Other>()), {}}));
    EXPECT_EQ(pool.Do({"EXISTS", prefix + "203"}).reply.integer, 0);
}

TEST_F(RedisTokens, ForgottenScriptsAreSentAgain) {
    ASSERT_TRUE(a->Add(301, Info(6, "di")));
    pool.Do({"SCRIPT", "FLUSH"});  // as after a restart of the server
    EXPECT_TRUE(b->Check(301).first);
    pool.Do({"SCRIPT", "FLUSH"});
    EXPECT_TRUE(b->Add(302, Info(6, "di")));
    EXPECT_FALSE(a->Check(301).first);
}

TEST(RedisTokenStoreDown, RefusesLogsOnceWithPasswordMaskedAndStaysUp) {
    netUtil::testing::LoopbackSocket closed(false);  // refuses connections
    const std::string address = closed.Address();

    redisUtil::RedisPool pool(redisUtil::NewRedisConfig2(address, "s3cr3t-pw", 2, 0, 0, 30s, 1s));
    auto store = NewRedisTokenStore(pool, "t:", Codec());
    auto& cap = testlog::Capture::Get();
    cap.Take();
    EXPECT_FALSE(store->Check(7).first);
    EXPECT_FALSE(store->Add(8, Info(1, "ann")));
    EXPECT_FALSE(store->Check(8).first);
    auto lines = cap.Take();
    ASSERT_EQ(lines.size(), 1u);  // one line per interval, not one per call
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_NE(lines[0].text.find("Redis " + address + " db 2"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("connection refused"), std::string::npos) << lines[0].text;
    EXPECT_EQ(lines[0].text.find("s3cr3t-pw"), std::string::npos) << lines[0].text;
}

TEST(TokenStoreChoice, DefaultIsTheMemoryTableAndStoresSwap) {
    // A store put in place serves the package operations; nullptr brings back the memory table.
    struct Fixed : TokenStore {
        bool Add(int64_t, TokenInfo) override { return false; }
        std::pair<bool, std::shared_ptr<const TokenInfo>> Check(int64_t t) override {
            return {t == 42, nullptr};
        }
    };
    ASSERT_TRUE(AddLoginUserToken(41, Info(9, "mem")));
    SetTokenStore(std::make_shared<Fixed>());
    EXPECT_FALSE(AddLoginUserToken(41, Info(9, "mem")));
    EXPECT_TRUE(CheckToken(42).first);
    EXPECT_FALSE(CheckToken(41).first);
    SetTokenStore(nullptr);
    EXPECT_EQ(NameOf(CheckToken(41).second), "mem");
}

}  // namespace
