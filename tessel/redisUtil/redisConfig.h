// The connection record of the Redis server, as the configuration derives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace redisUtil {

struct RedisConfig {
    std::string ConnectionString;  // host:port; empty: the client's default server
    std::string Password;
    int64_t Database = 0;
    int64_t MaxActive = 0;
    int64_t MaxIdle = 0;
    std::chrono::nanoseconds IdleTimeout{0};
    std::chrono::nanoseconds DialConnectTimeout{0};
};

inline RedisConfig NewRedisConfig2(std::string connectionString, std::string password, int64_t database,
                                   int64_t maxActive, int64_t maxIdle, std::chrono::nanoseconds idleTimeout,
                                   std::chrono::nanoseconds dialConnectTimeout) {
    return RedisConfig{std::move(connectionString), std::move(password), database, maxActive, maxIdle,
                       idleTimeout, dialConnectTimeout};
}

}  // namespace redisUtil
