// While Redis cannot be reached, the users of it log one error line per interval (not one per
// request) naming the cause, and one line when it answers again, however many users noticed;
// the password never appears.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

    /// What the users of one server share: whether it is out, and since which outage.
    struct Outage {
        std::mutex mu;
        std::atomic<bool> out{false};
        uint64_t number = 0;   // outages begun
        uint64_t skipped = 0;  // failures of this outage not written as a line
    };

private:
    const std::string who_, consequence_, password_;
    std::string where_;
    const std::shared_ptr<Outage> outage_;

    std::mutex mu_;
    uint64_t lineOutage_ = 0;  // the outage of the last line written
    std::chrono::steady_clock::time_point lastLine_{};
    uint64_t skipped_ = 0;
};

}  // namespace connection
