#include "center/velmora/internal/admin/redisFailureBook.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "center/common/connection/redisOutage.h"
#include "tessel/redisUtil/redisPool.h"
#include "tessel/redisUtil/script.h"

namespace admin {
namespace {

// A sign-in waits at most this long for its count.
constexpr auto kCallTimeout = std::chrono::seconds(2);

// KEYS: pair count, address count, pair index, address index. ARGV: pair limit, address limit,
// window ms, most counts of each kind.
// Looks before counting: a refused attempt neither starts nor prolongs a window. The expiry is
// set when a count has none, that is by the first count of its window. Each index holds the
// counts of its kind by the end of their window: a new window past the cap ends the oldest, as
// the memory book does, so that a stream of new names or addresses cannot fill Redis.
constexpr const char* kBeginScript = R"lua(
for i = 1, 2 do
  if tonumber(redis.call('GET', KEYS[i]) or '0') >= tonumber(ARGV[i]) then return 0 end
end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local window = tonumber(ARGV[3])
local cap = tonumber(ARGV[4])
for i = 1, 2 do
  local index = KEYS[i + 2]
  if redis.call('EXISTS', KEYS[i]) == 0 then
    redis.call('ZREMRANGEBYSCORE', index, '-inf', now)
    while redis.call('ZCARD', index) >= cap do
      local oldest = redis.call('ZPOPMIN', index)
      redis.call('DEL', oldest[1], oldest[1] .. ':warned')
    end
  end
  redis.call('INCR', KEYS[i])
  if redis.call('PTTL', KEYS[i]) < 0 then
    redis.call('PEXPIRE', KEYS[i], window)
    redis.call('ZADD', index, now + window, KEYS[i])
    redis.call('PEXPIRE', index, window)
  end
end
return 1
)lua";

// KEYS: pair count, address count, their flags. ARGV: pair limit, address limit.
// {pair, address}: 1 for a limit reached and not reported yet in its window.
constexpr const char* kFailedScript = R"lua(
local r = {0, 0}
for i = 1, 2 do
  if tonumber(redis.call('GET', KEYS[i]) or '0') >= tonumber(ARGV[i]) then
    local ttl = redis.call('PTTL', KEYS[i])
    if ttl > 0 and redis.call('SET', KEYS[i + 2], '1', 'NX', 'PX', ttl) then r[i] = 1 end
  end
end
return r
)lua";

// KEYS: pair count, address count, pair flag. ARGV: "ok" (the pair starts afresh) or "back"
// (the attempt is taken back from both). A count never goes below zero nor loses its expiry.
constexpr const char* kSettleScript = R"lua(
local function lower(key)
  if tonumber(redis.call('GET', key) or '0') > 0 then redis.call('DECR', key) end
end
if ARGV[1] == 'ok' then redis.call('DEL', KEYS[1], KEYS[3]) else lower(KEYS[1]) end
lower(KEYS[2])
return 1
)lua";

std::string Hex(const unsigned char* d, size_t n) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

std::string Digest(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return Hex(d, 16);
}

// An address as it is when it is one (what an operator looks for), else its digest.
std::string AddressPart(const std::string& address) {
    bool plain = !address.empty() && address.size() <= 45;
    for (char c : address)
        plain = plain && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
                          c == ':');
    return plain ? address : "#" + Digest(address);
}

class RedisFailureBook final : public FailureBook {
public:
    RedisFailureBook(redisUtil::RedisPool& pool, std::string prefix, ThrottleLimits limits, size_t maxTracked)
        : calls_(pool, kCallTimeout),
          prefix_(std::move(prefix) + "throttle:"),
          pairLimit_(std::to_string(limits.maxFailures)),
          addressLimit_(std::to_string(limits.AddressMaxFailures())),
          windowMs_(std::to_string(std::chrono::milliseconds(limits.window).count())),
          cap_(std::to_string(std::max<size_t>(1, maxTracked))),
          outage_(pool, "sign-in throttle", "sign-ins are refused") {}

    bool Begin(const std::string& accountKey, const std::string& address, SteadyTime) override {
        Keys k = KeysOf(accountKey, address);
        auto res = Run(begin_, {k.pair, k.address, prefix_ + "index:pair", prefix_ + "index:addr"},
                       {pairLimit_, addressLimit_, windowMs_, cap_});
        return res && res->integer == 1;
    }

    Reached Failed(const std::string& accountKey, const std::string& address) override {
        Keys k = KeysOf(accountKey, address);
        auto res = Run(failed_, {k.pair, k.address, k.pair + ":warned", k.address + ":warned"},
                       {pairLimit_, addressLimit_});
        Reached reached;
        if (res && res->elements.size() == 2) {
            reached.pair = res->elements[0].integer == 1;
            reached.address = res->elements[1].integer == 1;
        }
        return reached;
    }

    void Succeeded(const std::string& accountKey, const std::string& address) override {
        Keys k = KeysOf(accountKey, address);
        Run(settle_, {k.pair, k.address, k.pair + ":warned"}, {"ok"});
    }

    void Abandoned(const std::string& accountKey, const std::string& address) override {
        Keys k = KeysOf(accountKey, address);
        Run(settle_, {k.pair, k.address, k.pair + ":warned"}, {"back"});
    }

private:
    struct Keys {
        std::string pair, address;
    };

    // Keys that every process derives alike; the account goes in only through the digest.
    Keys KeysOf(const std::string& accountKey, const std::string& address) const {
        return {prefix_ + "pair:" + Digest(address + '\0' + accountKey), prefix_ + "addr:" + AddressPart(address)};
    }

    std::optional<redisUtil::Reply> Run(const redisUtil::Script& script, const std::vector<std::string>& keys,
                                        const std::vector<std::string>& args) {
        redisUtil::Result res = calls_.Eval(script, keys, args);
        if (res.err) {
            outage_.Failed(res.err.Text());
            return std::nullopt;
        }
        outage_.Recovered();
        return std::move(res.reply);
    }

    redisUtil::GatheredCalls calls_;
    const std::string prefix_, pairLimit_, addressLimit_, windowMs_, cap_;
    connection::RedisOutageLog outage_;
    const redisUtil::Script begin_{kBeginScript}, failed_{kFailedScript}, settle_{kSettleScript};
};

}  // namespace

std::unique_ptr<FailureBook> NewRedisFailureBook(redisUtil::RedisPool& pool, std::string keyPrefix,
                                                 ThrottleLimits limits, size_t maxTracked) {
    return std::make_unique<RedisFailureBook>(pool, std::move(keyPrefix), limits, maxTracked);
}

}  // namespace admin
