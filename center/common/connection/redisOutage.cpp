#include "center/common/connection/redisOutage.h"

#include <utility>

#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stringUtil/forLog.h"

namespace connection {
namespace {

void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) s.replace(p, what.size(), with);
}

}  // namespace

std::string MaskRedisAddress(std::string address) {
    auto at = address.rfind('@');
    if (at == std::string::npos) return address;
    auto start = address.find("//");
    start = start == std::string::npos || start > at ? 0 : start + 2;
    auto colon = address.find(':', start);
    if (colon != std::string::npos && colon < at) start = colon + 1;
    return address.replace(start, at - start, "***");
}

RedisOutageLog::RedisOutageLog(const redisUtil::RedisPool& pool, std::string who, std::string consequence)
    : who_(std::move(who)),
      consequence_(std::move(consequence)),
      password_(pool.Config().Password),
      where_(Masked(MaskRedisAddress(pool.Address()) + " db " + std::to_string(pool.Config().Database))) {}

std::string RedisOutageLog::Masked(std::string text) const {
    ReplaceAll(text, password_, "***");
    return text;
}

void RedisOutageLog::Failed(const std::string& why) {
    std::string cause = Masked(why);
    uint64_t skipped;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto now = std::chrono::steady_clock::now();
        if (failing_ && now - lastLine_ < kInterval) {
            ++skipped_;
            return;
        }
        failing_ = true;
        lastLine_ = now;
        skipped = std::exchange(skipped_, 0);
    }
    std::string more = skipped ? " (" + std::to_string(skipped) + " more failures since the last line)" : "";
    logUtilPlus::ErrorLog("%s: Redis %s cannot be reached, %s: %s%s", who_, where_, consequence_,
                          stringUtil::ForLog(cause), more);
}

void RedisOutageLog::Recovered() {
    if (!failing_.load(std::memory_order_relaxed)) return;
    uint64_t skipped;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!failing_) return;
        failing_ = false;
        skipped = std::exchange(skipped_, 0);
    }
    logUtilPlus::InfoLog("%s: Redis %s answers again (%d failures since the last error line)", who_, where_, skipped);
}

}  // namespace connection
