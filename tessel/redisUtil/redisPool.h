// Redis client: a small pool of hiredis connections, safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessel/errorUtil/error.h"
#include "tessel/redisUtil/redisConfig.h"

struct redisContext;

namespace redisUtil {

using Clock = std::chrono::steady_clock;
/// Unreachable: no connection, a lost one, a time-out; Refused: the server's error reply;
/// Invalid: an address that cannot be dialled.
using Error = errorUtil::Error;

struct Reply {
    enum class Type { Nil, Status, String, Integer, Array };
    Type type = Type::Nil;
    std::string str;      // Status and String
    int64_t integer = 0;  // Integer
    std::vector<Reply> elements;  // Array
};

/// A reply, or the error: a connection failure, a time-out, or the server's error reply.
struct Result {
    Reply reply;
    Error err;
};

/// Connections are dialled on demand (address, password, database, dial time-out) and kept
/// idle for reuse until IdleTimeout. At most MaxActive are open at once when MaxActive > 0;
/// a caller that finds them all busy waits until its deadline. MaxIdle is not applied.
class RedisPool {
public:
    explicit RedisPool(RedisConfig config);
    ~RedisPool();
    RedisPool(const RedisPool&) = delete;
    RedisPool& operator=(const RedisPool&) = delete;

    /// Runs one command (arguments sent as they are, binary-safe) within the default
    /// command time-out.
    Result Do(const std::vector<std::string>& argv);
    /// Runs one command that must finish (including waiting for a connection) by deadline.
    Result Do(const std::vector<std::string>& argv, Clock::time_point deadline);
    /// Runs the commands in order on one connection, every one sent before the first answer is
    /// read (a pipeline): one round trip for all. One result each, in the same order.
    std::vector<Result> DoAll(const std::vector<std::vector<std::string>>& argvs, Clock::time_point deadline);
    /// PING by deadline: the reply text ("PONG") or the error.
    std::pair<std::string, Error> Ping(Clock::time_point deadline);

    /// The address dialled ("127.0.0.1:6379" when the configured one is empty).
    const std::string& Address() const { return address_; }
    /// The settings it was made with (callers mask the password before logging).
    const RedisConfig& Config() const { return config_; }
    /// Open connections (busy and idle) and idle ones.
    std::pair<size_t, size_t> Stats();

private:
    struct Conn {
        redisContext* ctx = nullptr;
        Clock::time_point lastUsed;
        bool reused = false;
    };

    std::pair<Conn, Error> acquire(Clock::time_point deadline);
    void release(Conn conn, bool broken);
    void dropIdle();
    std::pair<redisContext*, Error> dial(Clock::time_point deadline);
    Result run(Conn& conn, const std::vector<std::string>& argv, Clock::time_point deadline, bool& broken);

    RedisConfig config_;
    std::string address_, host_;
    int port_ = 0;
    Error addressErr_;
    size_t maxActive_;
    std::chrono::nanoseconds dialTimeout_, idleTimeout_;

    std::mutex mu_;
    std::condition_variable freed_;
    std::vector<Conn> idle_;  // most recently used last
    size_t open_ = 0;
};

std::shared_ptr<RedisPool> NewRedisPool(const RedisConfig& config);

}  // namespace redisUtil
