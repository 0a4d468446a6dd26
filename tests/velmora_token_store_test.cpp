// Two velmora instances sharing their logins through Redis (token_store: redis), against a
// Redis server of the test's own (password set, append-only file on) that the test stops and
// starts again; and two instances with the default store, which share nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "tests/support/support.h"

namespace {

using support::Duration;

const char* kRedisPassword = "tok-store-pw-7731";
const std::string kNotLogin = R"({"Code":-20,"Status":0,"Message":"NotLogin","Value":null})";
const std::string kDataError = R"({"Code":-31,"Status":0,"Message":"DataError","Value":null})";

std::string AllText(const std::filesystem::path& dir) {
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().extension() != ".yaml") all += support::ReadFile(e.path());
    return all;
}

// One velmora in its own working directory.
struct Instance {
    support::WorkDir dir{"velmora_tokens"};
    uint16_t port = 0;
    std::string config;
    std::optional<support::Process> proc;

    void Start() {
        dir.WriteConfig(config);
        proc.emplace(support::Process::SpawnIn(VELMORA_BIN, dir.Path()));
        ASSERT_TRUE(proc->WaitForPort(port, Duration(30000))) << proc->Output();
    }
    std::string Call(const std::string& target, const std::string& body, const std::string& token = "") {
        support::Headers h;
        if (!token.empty()) h.emplace_back("token", token);
        auto r = support::HttpPost(port, target, body, h);
        EXPECT_TRUE(r.Ok()) << r.error;
        return r.body;
    }
    std::string Login() {
        std::string body = Call("/AdminApi/Login", R"(["ops","ops-pass"])");
        static const std::regex shape(R"re(^\{"Code":0,"Status":0,"Message":"","Value":\{"Token":"(-?[1-9][0-9]*)"\}\}$)re");
        std::smatch m;
        EXPECT_TRUE(std::regex_match(body, m, shape)) << body;
        return m.size() > 1 ? m[1].str() : "";
    }
    // AdminApi/Get of the account with token: true when it answers the account.
    bool Get(const std::string& id, const std::string& token) {
        std::string body = Call("/AdminApi/Get", "[" + id + "]", token);
        if (body == kNotLogin) return false;
        EXPECT_NE(body.find(R"("account":"ops")"), std::string::npos) << body;
        return true;
    }
    std::string Logs() const { return AllText(dir.Path()); }
};

class TokenStoreE2E : public ::testing::Test {
protected:
    void SetUp() override {
        redisPort = support::FreePort();
        StartRedis();
        prefix = "e2e:tokens:" + std::to_string(::getpid()) + ":";
        for (Instance* i : {&a, &b}) i->port = support::FreePort();
    }

    void StartRedis() {
        support::SpawnOptions o;
        o.program = "redis-server";
        o.args = {"--bind", "127.0.0.1", "--port", std::to_string(redisPort), "--requirepass", kRedisPassword,
                  "--save", "", "--appendonly", "yes", "--appendfsync", "always", "--dir", redisDir.Path().string()};
        o.outputDir = redisDir.Path();
        redis.reset();
        redis.emplace(support::Process::Spawn(o));
        ASSERT_TRUE(redis->WaitForPort(redisPort, Duration(20000))) << redis->Output();
        // It listens while it still loads its file, answering LOADING until done.
        std::string ping = "redis-cli --no-auth-warning -p " + std::to_string(redisPort) + " -a " + kRedisPassword +
                           " ping 2>/dev/null | grep -qx PONG";
        ASSERT_TRUE(support::WaitUntil([&] { return std::system(ping.c_str()) == 0; }, Duration(20000)));
    }

    std::string Config(const Instance& i, bool shared) {
        support::ConfigOptions o;
        o.adminDsn = db.Dsn();
        o.webServerAddress = "127.0.0.1:" + std::to_string(i.port);
        o.redisAddr = "127.0.0.1:" + std::to_string(redisPort);
        if (shared) o.extraRootKeys = "  token_store: redis\n  token_key_prefix: \"" + prefix + "\"\n";
        std::string y = support::ConfigYaml(o);
        auto p = y.find("password: \"\"");
        y.replace(p, 12, std::string("password: \"") + kRedisPassword + "\"");
        return y;
    }

    // Both instances up; the account "ops" in the table the first one created.
    void StartBoth(bool shared) {
        a.config = Config(a, shared);
        b.config = Config(b, shared);
        ASSERT_NO_FATAL_FAILURE(a.Start());
        ASSERT_NO_FATAL_FAILURE(b.Start());
        ASSERT_TRUE(db.Sql("INSERT INTO admin (account, name, password, sex, birthday, phone, email, wechat_group, "
                           "`describe`) VALUES ('ops', 'Ops', UPPER(MD5('ops-pass')), 1, '1990-01-01', "
                           "13800000000, 'o@example.com', 'g', '')")
                        .Ok());
        id = db.Sql("SELECT id FROM admin WHERE account = 'ops'").rows.at(0).at(0).value_or("");
    }

    support::ScratchDatabase db{"tokens"};
    support::WorkDir redisDir{"velmora_tokens_redis"};
    uint16_t redisPort = 0;
    std::optional<support::Process> redis;
    std::string prefix, id;
    Instance a, b;
};

TEST_F(TokenStoreE2E, InstancesShareLoginsAndARestartKeepsThem) {
    ASSERT_NO_FATAL_FAILURE(StartBoth(true));
    std::string first = a.Login();
    EXPECT_TRUE(b.Get(id, first));  // signed in on A, called on B
    EXPECT_TRUE(a.Get(id, first));

    std::string second = b.Login();  // the same account again, on B
    ASSERT_NE(second, first);
    EXPECT_FALSE(a.Get(id, first));
    EXPECT_FALSE(b.Get(id, first));
    EXPECT_TRUE(a.Get(id, second));

    a.proc->Stop();
    ASSERT_NO_FATAL_FAILURE(a.Start());
    EXPECT_TRUE(a.Get(id, second));
    EXPECT_TRUE(b.Get(id, second));
    EXPECT_FALSE(a.Get(id, first));
    EXPECT_EQ(a.Logs().find("ops-pass"), std::string::npos);
    EXPECT_EQ(a.Logs().find(kRedisPassword), std::string::npos);
}

TEST_F(TokenStoreE2E, TheDefaultStoreKeepsInstancesApart) {
    ASSERT_NO_FATAL_FAILURE(StartBoth(false));
    std::string onA = a.Login();
    std::string onB = b.Login();
    EXPECT_TRUE(a.Get(id, onA));
    EXPECT_FALSE(b.Get(id, onA));
    EXPECT_TRUE(b.Get(id, onB));  // B's login did not end A's
    EXPECT_FALSE(a.Get(id, onB));
    EXPECT_TRUE(a.Get(id, onA));
    a.proc->Stop();
    ASSERT_NO_FATAL_FAILURE(a.Start());
    EXPECT_FALSE(a.Get(id, onA));  // a restart signs everyone out
}

TEST_F(TokenStoreE2E, FailedSignInsOnOneInstanceCountOnTheOther) {
    ASSERT_NO_FATAL_FAILURE(StartBoth(true));
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ((i % 2 ? b : a).Call("/AdminApi/Login", R"(["ops","wrong-guess"])"), kDataError) << i;
    // The right password from the same address, on either instance, gets a wrong one's answer.
    EXPECT_EQ(b.Call("/AdminApi/Login", R"(["ops","ops-pass"])"), kDataError);
    EXPECT_EQ(a.Call("/AdminApi/Login", R"(["OPS","ops-pass"])"), kDataError);
    const std::string line = "Sign-in of account ops from 127.0.0.1 refused";
    EXPECT_TRUE(support::WaitUntil([&] { return (a.Logs() + b.Logs()).find(line) != std::string::npos; },
                                   Duration(5000)));
    for (Instance* i : {&a, &b}) {
        EXPECT_EQ(i->Logs().find("wrong-guess"), std::string::npos);
        EXPECT_EQ(i->Logs().find("ops-pass"), std::string::npos);
    }
}

TEST_F(TokenStoreE2E, RedisGoneAnswersNotLoginAndComesBackByItself) {
    ASSERT_NO_FATAL_FAILURE(StartBoth(true));
    std::string token = a.Login();
    ASSERT_TRUE(b.Get(id, token));

    redis->Stop();
    EXPECT_FALSE(a.Get(id, token));
    EXPECT_FALSE(b.Get(id, token));
    EXPECT_EQ(a.Call("/AdminApi/Login", R"(["ops","ops-pass"])"), kDataError);  // no token it cannot keep
    std::string line = "token store: Redis 127.0.0.1:" + std::to_string(redisPort) +
                       " db 0 cannot be reached, calls that need a login answer NotLogin: dial tcp 127.0.0.1:" +
                       std::to_string(redisPort) + ": connect: connection refused";
    EXPECT_TRUE(support::WaitUntil([&] { return a.Logs().find(line) != std::string::npos; }, Duration(5000)))
        << a.Logs();
    // The sign-in was refused before its password was checked: uncounted guesses are not let through.
    EXPECT_NE(a.Logs().find("sign-in throttle: Redis 127.0.0.1:" + std::to_string(redisPort) +
                            " db 0 cannot be reached, sign-ins are refused"),
              std::string::npos)
        << a.Logs();
    EXPECT_TRUE(a.proc->Running());
    EXPECT_TRUE(b.proc->Running());

    ASSERT_NO_FATAL_FAILURE(StartRedis());  // the same data, from its append-only file
    EXPECT_TRUE(a.Get(id, token));
    EXPECT_TRUE(b.Get(id, token));
    std::string fresh = b.Login();
    EXPECT_TRUE(a.Get(id, fresh));
    EXPECT_FALSE(a.Get(id, token));
    EXPECT_TRUE(support::WaitUntil([&] { return a.Logs().find("answers again") != std::string::npos; },
                                   Duration(5000)));
    // The token store and the sign-in throttle both saw the outage: one line says it is over.
    a.Login();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string logs = AllText(a.dir.Path() / "LOG");  // the files alone: debug mode copies lines to the console
    size_t again = 0;
    for (size_t p = logs.find("answers again"); p != std::string::npos; p = logs.find("answers again", p + 1)) ++again;
    EXPECT_EQ(again, 1u) << logs;
    EXPECT_EQ(a.Logs().find(kRedisPassword), std::string::npos);
    EXPECT_EQ(b.Logs().find(kRedisPassword), std::string::npos);
}

// Median time of n GETs of target, one after another.
std::chrono::microseconds MedianGet(uint16_t port, const std::string& target, int n) {
    std::vector<std::chrono::microseconds> took;
    for (int i = 0; i < n; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto r = support::HttpGet(port, target);
        EXPECT_EQ(r.status, 200) << target << " " << r.error;
        took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
    }
    std::nth_element(took.begin(), took.begin() + n / 2, took.end());
    return took[n / 2];
}

TEST_F(TokenStoreE2E, AFrozenRedisHoldsOnlyTheCallsThatNeedIt) {
    ASSERT_NO_FATAL_FAILURE(StartBoth(true));
    std::string token = a.Login();
    ASSERT_TRUE(a.Get(id, token));
    const auto remarks = MedianGet(a.port, "/Remarks", 40), healthz = MedianGet(a.port, "/healthz", 40);

    ASSERT_EQ(::kill(redis->Pid(), SIGSTOP), 0);
    struct Thaw {
        pid_t pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{redis->Pid()};
    // Signed-in calls keep coming, four at a time: each waits for Redis up to its deadline.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<long> slowestMs{0};
    std::vector<std::thread> signedIn;
    for (int t = 0; t < 4; ++t)
        signedIn.emplace_back([&] {
            while (!stop) {
                auto start = std::chrono::steady_clock::now();
                auto r = support::HttpPost(a.port, "/AdminApi/Get", "[" + id + "]", {{"token", token}});
                long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
                EXPECT_EQ(r.body, kNotLogin) << r.error;
                slowestMs = std::max(slowestMs.load(), ms);
                ++answered;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the calls are waiting now
    // 2x the unfrozen figure, plus a millisecond for a busy shared machine.
    EXPECT_LE(MedianGet(a.port, "/Remarks", 40), 2 * remarks + std::chrono::milliseconds(1));
    EXPECT_LE(MedianGet(a.port, "/healthz", 40), 2 * healthz + std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stop = true;
    for (auto& t : signedIn) t.join();
    EXPECT_GE(answered.load(), 4);
    EXPECT_LE(slowestMs.load(), 3000) << "a call that needs Redis waits no longer than its deadline";

    ::kill(redis->Pid(), SIGCONT);
    EXPECT_TRUE(support::WaitUntil([&] { return a.Get(id, token); }, Duration(10000)));
    EXPECT_TRUE(a.proc->Running());
}

}  // namespace

