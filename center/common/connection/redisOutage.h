// While Redis cannot be reached, the users of it log one error line per interval (not one per
// request) naming the cause, and one line when it answers again; the password never appears.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "tessel/redisUtil/redisPool.h"

namespace connection {

/// An address written as scheme://user:password@host:port with its password masked.
std::string MaskRedisAddress(std::string address);

class RedisOutageLog {
public:
    static constexpr std::chrono::seconds kInterval{10};

    /// who names the user in the lines ("token store"); consequence says what callers get
    /// while Redis is gone.
    RedisOutageLog(const redisUtil::RedisPool& pool, std::string who, std::string consequence);

    /// The address and database, password masked.
    const std::string& Where() const { return where_; }
    /// text with the password masked.
    std::string Masked(std::string text) const;

    void Failed(const std::string& cause);
    void Recovered();

private:
    const std::string who_, consequence_, password_;
    std::string where_;

    std::mutex mu_;
    std::atomic<bool> failing_{false};
    std::chrono::steady_clock::time_point lastLine_{};
    uint64_t skipped_ = 0;
};

}  // namespace connection
