#include "center/common/connection/redisOutage.h"

#include <map>
#include <utility>

#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stringUtil/forLog.h"

namespace connection {
namespace {

void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) s.replace(p, what.size(), with);
}

// One record per server (address and database): a pool's users share it.
std::shared_ptr<RedisOutageLog::Outage> OutageOf(const std::string& where) {
    static std::mutex mu;
    static auto& all = *new std::map<std::string, std::shared_ptr<RedisOutageLog::Outage>>;
    std::lock_guard lk(mu);
    auto& o = all[where];
    if (!o) o = std::make_shared<RedisOutageLog::Outage>();
    return o;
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
      where_(Masked(MaskRedisAddress(pool.Address()) + " db " + std::to_string(pool.Config().Database))),
      outage_(OutageOf(where_)) {}

std::string RedisOutageLog::Masked(std::string text) const {
    ReplaceAll(text, password_, "***");
    return text;
}

void RedisOutageLog::Failed(const std::string& why) {
    std::string cause = Masked(why);
    uint64_t number;
    {
        std::lock_guard<std::mutex> lk(outage_->mu);
        if (!outage_->out) {
            outage_->out = true;
            ++outage_->number;
            outage_->skipped = 0;
        }
        number = outage_->number;
    }
    uint64_t skipped;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto now = std::chrono::steady_clock::now();
        if (lineOutage_ == number && now - lastLine_ < kInterval) {
            ++skipped_;
            std::lock_guard<std::mutex> ol(outage_->mu);
            if (outage_->number == number) ++outage_->skipped;
            return;
        }
        if (lineOutage_ != number) skipped_ = 0;  // a new outage: its first failure is written at once
        lineOutage_ = number;
        lastLine_ = now;
        skipped = std::exchange(skipped_, 0);
    }
    std::string more = skipped ? " (" + std::to_string(skipped) + " more failures since the last line)" : "";
    logUtilPlus::ErrorLog("%s: Redis %s cannot be reached, %s: %s%s", who_, where_, consequence_,
                          stringUtil::ForLog(cause), more);
}

void RedisOutageLog::Recovered() {
    if (!outage_->out.load(std::memory_order_relaxed)) return;
    uint64_t skipped;
    {
        std::lock_guard<std::mutex> lk(outage_->mu);
        if (!outage_->out) return;  // another user of the server wrote the line
        outage_->out = false;
        skipped = std::exchange(outage_->skipped, 0);
    }
    logUtilPlus::InfoLog("%s: Redis %s answers again (%d failures since the last error line)", who_, where_, skipped);
}

}  // namespace connection
