/*
 * Checks the Redis pool through its public calls. Tests on the RedisPoolTest fixture talk to a
 * live server; the RedisPoolFailure tests need none and use loopback sockets or malformed
 * addresses. Outcomes are read from the reply, the error text and Stats(), whose pair the tests
 * treat as open connections and idle ones. Fixture tests work on key_, which is deleted after each
 * test, so a test starts from an absent key.
 */
#include "tessel/redisUtil/redisPool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <sstream>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tessel/netUtil/loopbackSocket_test.h"
#include "tessel/redisUtil/script.h"
#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/fiber.h"

namespace {

using namespace std::chrono_literals;
using redisUtil::Clock;
using ::testing::HasSubstr;

// The local test server; REDIS_ADDR=none says there is none.
std::string testAddress() {
    // An empty REDIS_ADDR counts as unset; only the word none turns the fixture's tests off.
    const char* env = std::getenv("REDIS_ADDR");
    return env && *env ? env : "127.0.0.1:16379";
}

redisUtil::RedisConfig config(int64_t database = 0, int64_t maxActive = 0) {
    return redisUtil::NewRedisConfig2(testAddress(), "", database, maxActive, 0, 30s, 2s);
}

using netUtil::testing::LoopbackSocket;

class RedisPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testAddress() == "none") GTEST_SKIP() << "REDIS_ADDR=none: no Redis server";
        // The process id keeps two runs against one server apart, and the test name keeps tests
        // apart, as in "redisUtil_test:4242:PingAnswersPong".
        key_ = "redisUtil_test:" + std::to_string(::getpid()) + ":" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp too; key_ is then still empty, and there
        // is no server to clean.
        if (key_.empty()) return;
        // These are the databases in which tests may write key_; a test that writes it in another
        // one must add that here.
        for (int64_t db : {0, 3}) redisUtil::NewRedisPool(config(db))->Do({"DEL", key_});
    }
    std::string key_;
};

TEST_F(RedisPoolTest, PingAnswersPong) {
    auto pool = redisUtil::NewRedisPool(config());
    auto [reply, err] = pool->Ping(Clock::now() + 5s);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply, "PONG");
}

TEST(RedisPoolFailure, PingToClosedPortFailsAtOnce) {
    int port;
    { port = LoopbackSocket(false).port; }  // bound, then released: nothing listens there
    std::string addr = "127.0.0.1:" + std::to_string(port);
    auto pool = redisUtil::NewRedisPool(redisUtil::NewRedisConfig2(addr, "", 0, 0, 0, 0s, 0s));
    auto start = Clock::now();
    auto [reply, err] = pool->Ping(Clock::now() + 5s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "dial tcp " + addr + ": connect: connection refused");
    EXPECT_EQ(reply, "");
    // The ping had 5 s, so returning within 2 s shows that a refusal is reported at once and not
    // held back until the deadline.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(pool->Stats().first, 0u) << "a failed dial must not hold a pool slot";
}

TEST(RedisPoolFailure, SilentServerFailsAtTheDeadline) {
    LoopbackSocket silent(true);  // accepts connections (backlog) and never answers
    auto pool = redisUtil::NewRedisPool(
        redisUtil::NewRedisConfig2("127.0.0.1:" + std::to_string(silent.port), "", 0, 0, 0, 0s, 0s));
    auto start = Clock::now();
    auto [reply, err] = pool->Ping(Clock::now() + 300ms);
    auto took = Clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "redis: i/o timeout");
    // A much earlier return would mean the call failed for some reason other than its 300 ms
    // deadline; the 50 ms of slack allow for timer inaccuracy.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
}

// A server that stops answering must hold only the fibers that wait for it: the loop's thread
// goes on with the others, and each call fails at its deadline, its connection dropped.
TEST(RedisPoolFailure, ASilentServerParksOnlyItsCallersOnALoop) {
    LoopbackSocket silent(true);
    auto pool = redisUtil::NewRedisPool(redisUtil::NewRedisConfig2(silent.Address(), "", 0, 0, 0, 0s, 0s));
    // Both gathered callers start in the same turn of the loop, so they share one pipeline, while
    // the plain Ping makes its own request.
    redisUtil::GatheredCalls calls(*pool, 300ms);
    const redisUtil::Script script("return 1");
    taskUtil::FdLoop loop;
    // Plain variables suffice: every fiber that touches them runs on the loop's single thread.
    int ticks = 0, ticksWhenDone = -1, done = 0;
    std::vector<std::string> errors;
    Clock::duration slowest{};
    auto finished = [&] {
        // Three callers and the ticking fiber make four; the last to finish stops the loop, or Run
        // would not return.
        if (++done == 4) {
            ticksWhenDone = ticks;
            loop.Stop();
        }
    };
    auto caller = [&](bool gathered) {
        // gathered is copied because the parameter is gone by the time the fiber runs; the other
        // captures are locals of the test and outlive loop.Run.
        return [&, gathered] {
            auto start = Clock::now();
            redisUtil::Error err = gathered ? calls.Eval(script, {"k"}, {}).err : pool->Ping(Clock::now() + 300ms).second;
            slowest = std::max(slowest, Clock::now() - start);
            errors.push_back(err.Text());
            finished();
        };
    };
    loop.Run({caller(true), caller(true), caller(false),
              [&] {
                  while (done < 3) {
                      ++ticks;
                      // There is no descriptor to watch, so this is a short pause that parks the
                      // fiber and gives the thread back to the loop.
                      taskUtil::WaitFd(-1, 0, 5);
                  }
                  finished();
              }},
             nullptr);
    EXPECT_EQ(errors, std::vector<std::string>(3, "redis: i/o timeout"));
    // Pauses of 5 ms allow about 60 ticks in 300 ms; asking for 20 tolerates a slow machine, yet a
    // blocked thread would manage only a few.
    EXPECT_GE(ticksWhenDone, 20) << "the thread was held while Redis did not answer";
    EXPECT_LT(slowest, 1s);
    EXPECT_EQ(pool->Stats(), std::make_pair(size_t(0), size_t(0))) << "a connection that timed out is dropped";
}

TEST(RedisPoolFailure, AddressDefaultsAndErrors) {
    EXPECT_EQ(redisUtil::RedisPool(redisUtil::RedisConfig{}).Address(), "127.0.0.1:6379");
    // Each address is paired with its exact error text. 70000 exceeds the highest port, 65535, and
    // the last number does not even fit 64 bits, so it must be rejected and not wrap round to some
    // valid port.
    const std::pair<const char*, const char*> bad[] = {
        {"localhost", "dial tcp: address localhost: missing port in address"},
        {"127.0.0.1:http", "dial tcp 127.0.0.1:http: invalid port \"http\""},
        {"127.0.0.1:70000", "dial tcp: address 70000: invalid port"},
        {"127.0.0.1:99999999999999999999", "dial tcp: address 99999999999999999999: invalid port"},
    };
    for (const auto& [addr, want] : bad) {
        redisUtil::RedisConfig c;
        c.ConnectionString = addr;
        auto [reply, err] = redisUtil::NewRedisPool(c)->Ping(Clock::now() + 1s);
        ASSERT_TRUE(err) << addr;
        EXPECT_EQ(err.Text(), want);
    }
}

// The test itself sends only a ping, so an error that mentions AUTH must come from the login the
// pool performs on a new connection.
TEST_F(RedisPoolTest, WrongPasswordIsTheServersError) {
    auto c = config();
    c.Password = "not-the-password";
    auto [reply, err] = redisUtil::NewRedisPool(c)->Ping(Clock::now() + 5s);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr("AUTH"));
}

TEST_F(RedisPoolTest, CommandsRunOnTheConfiguredDatabase) {
    auto db3 = redisUtil::NewRedisPool(config(3));
    auto db0 = redisUtil::NewRedisPool(config(0));
    // The length is given because construction from a plain literal would stop at the NUL and
    // leave just "a"; the six bytes are a, NUL, b, CR, LF and c.
    std::string value("a\0b\r\nc", 6);  // binary-safe arguments
    auto set = db3->Do({"SET", key_, value});
    ASSERT_FALSE(set.err) << set.err.Text();
    EXPECT_EQ(set.reply.type, redisUtil::Reply::Type::Status);
    EXPECT_EQ(set.reply.str, "OK");

    auto got = db3->Do({"GET", key_});
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.reply.type, redisUtil::Reply::Type::String);
    EXPECT_EQ(got.reply.str, value);
    // Both pools reach the same server, so Nil here shows that the SET went to database 3 and not
    // to database 0.
    EXPECT_EQ(db0->Do({"GET", key_}).reply.type, redisUtil::Reply::Type::Nil);

    // An error reply is an error value; the connection stays in the pool.
    auto wrong = db3->Do({"INCR", key_});
    ASSERT_TRUE(wrong.err);
    EXPECT_THAT(wrong.err.Text(), HasSubstr("ERR"));
    // One connection open and idle after four commands: each reused it, and the refused INCR did
    // not cost it.
    EXPECT_EQ(db3->Stats(), (std::pair<size_t, size_t>{1, 1}));

    ASSERT_FALSE(db3->Do({"RPUSH", key_ + ":l", "x", "y"}).err);
    auto list = db3->Do({"LRANGE", key_ + ":l", "0", "-1"});
    // TearDown deletes key_ alone, so this second key is removed here, ahead of the assertions
    // that could leave the test early.
    db3->Do({"DEL", key_ + ":l"});
    ASSERT_EQ(list.reply.type, redisUtil::Reply::Type::Array);
    ASSERT_EQ(list.reply.elements.size(), 2u);
    EXPECT_EQ(list.reply.elements[1].str, "y");
}

TEST_F(RedisPoolTest, MaxActiveBoundsOpenConnections) {
    auto pool = redisUtil::NewRedisPool(config(0, 1));
    std::thread busy([&] { pool->Do({"BLPOP", key_, "0.5"}); });  // holds the only connection ~0.5 s
    // Gives the other thread time to take the connection. The ping below then gives up at about
    // 200 ms, well before BLPOP lets go at about 500 ms.
    std::this_thread::sleep_for(100ms);
    auto [reply, err] = pool->Ping(Clock::now() + 100ms);
    ASSERT_TRUE(err);
    // This text differs from "redis: i/o timeout": the call never got a connection, as opposed to
    // getting no answer on one.
    EXPECT_EQ(err.Text(), "redis: connection pool timeout");
    busy.join();
    EXPECT_FALSE(pool->Ping(Clock::now() + 1s).second);
    EXPECT_EQ(pool->Stats().first, 1u);
}

TEST_F(RedisPoolTest, ConcurrentCallersShareThePool) {
    auto pool = redisUtil::NewRedisPool(config(0, 3));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Eight threads compete for three connections, so callers must wait their turn without
    // failing; 8 x 100 increments of an absent key give 800.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                if (pool->Do({"INCR", key_}).err) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pool->Do({"GET", key_}).reply.str, "800");
    EXPECT_LE(pool->Stats().first, 3u);
}

TEST_F(RedisPoolTest, ConnectionDroppedWhileIdleIsReplaced) {
    auto pool = redisUtil::NewRedisPool(config(0, 1));
    auto id = pool->Do({"CLIENT", "ID"});
    ASSERT_FALSE(id.err);
    auto other = redisUtil::NewRedisPool(config());
    // The kill goes through a second pool, so the first one is not told that its idle connection
    // is gone.
    auto killed = other->Do({"CLIENT", "KILL", "ID", std::to_string(id.reply.integer)});
    ASSERT_FALSE(killed.err) << killed.err.Text();
    ASSERT_EQ(killed.reply.integer, 1);

    auto [reply, err] = pool->Ping(Clock::now() + 2s);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply, "PONG");
    // Redis does not reuse client ids while it runs, so a different id proves that a new
    // connection was opened.
    EXPECT_NE(pool->Do({"CLIENT", "ID"}).reply.integer, id.reply.integer);
}

TEST_F(RedisPoolTest, EveryIdleConnectionDroppedAtOnceCostsNoCall) {
    // As after a server restart: several idle connections, all closed by the server.
    auto pool = redisUtil::NewRedisPool(config(9, 4));
    std::vector<std::thread> holders;
    // Three blocking calls that overlap need a connection each, which leaves three idle ones once
    // the threads are joined.
    for (int t = 0; t < 3; ++t) holders.emplace_back([&] { pool->Do({"BLPOP", key_, "0.3"}); });
    for (auto& t : holders) t.join();
    ASSERT_EQ(pool->Stats().second, 3u);
    auto other = redisUtil::NewRedisPool(config());
    auto list = other->Do({"CLIENT", "LIST"});
    ASSERT_FALSE(list.err);
    int killed = 0;
    std::istringstream lines(list.reply.str);
    for (std::string line; std::getline(lines, line);) {
        // Database 9 and the last command, blpop, single out this pool's connections in the
        // server's list, so other clients are left alone.
        if (line.find(" db=9 ") == std::string::npos || line.find(" cmd=blpop") == std::string::npos) continue;
        // A line begins like "id=42 addr=": the first space is at 5, and 5 - 3 = 2 characters from
        // position 3 give "42".
        auto id = line.substr(3, line.find(' ') - 3);
        killed += int(other->Do({"CLIENT", "KILL", "ID", id}).reply.integer);
    }
    ASSERT_EQ(killed, 3);

    auto [reply, err] = pool->Ping(Clock::now() + 2s);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply, "PONG");
    // One open connection, now idle, means the ping discarded all three dead ones and kept only
    // its replacement.
    EXPECT_EQ(pool->Stats(), std::make_pair(size_t(1), size_t(1)));
}

TEST_F(RedisPoolTest, APipelineAnswersEachCommandInOrderOnOneConnection) {
    auto pool = redisUtil::NewRedisPool(config(0, 4));
    auto res = pool->DoAll({{"SET", key_, "a"}, {"INCR", key_}, {"APPEND", key_, "b"}, {"CLIENT", "ID"}, {"GET", key_},
                            {"CLIENT", "ID"}},
                           Clock::now() + 2s);
    ASSERT_EQ(res.size(), 6u);
    EXPECT_FALSE(res[0].err);
    ASSERT_TRUE(res[1].err);  // the server's refusal stays with its own command
    EXPECT_THAT(res[1].err.Text(), HasSubstr("not an integer"));
    // The refused INCR left "a" in place, so APPEND makes it "ab" and answers with the new length,
    // 2.
    EXPECT_EQ(res[2].reply.integer, 2);
    EXPECT_EQ(res[4].reply.str, "ab");
    // Equal client ids at two places in the pipeline show that it ran on a single connection.
    EXPECT_EQ(res[3].reply.integer, res[5].reply.integer);
    EXPECT_EQ(pool->Stats(), std::make_pair(size_t(1), size_t(1)));

    LoopbackSocket closed(false);
    auto down = redisUtil::NewRedisPool(redisUtil::NewRedisConfig2("127.0.0.1:" + std::to_string(closed.port), "", 0,
                                                                   0, 0, 30s, 1s));
    auto failed = down->DoAll({{"PING"}, {"PING"}}, Clock::now() + 1s);
    // Even when no connection can be made there is one result per command, so callers such as
    // GatheredCalls::Run can index results by command.
    ASSERT_EQ(failed.size(), 2u);
    for (const auto& r : failed) {
        ASSERT_TRUE(r.err);
        EXPECT_THAT(r.err.Text(), HasSubstr("connection refused"));
    }
}

}  // namespace
