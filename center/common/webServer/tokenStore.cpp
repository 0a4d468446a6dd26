// The Redis token store and the start-up choice of store.
#include "center/common/webServer/tokenStore.h"

#include <chrono>
#include <vector>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "center/common/connection/redisOutage.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/redisUtil/redisPool.h"
#include "tessel/redisUtil/script.h"
#include "tessel/stringUtil/forLog.h"
#include "tessel/stringUtil/split.h"

namespace webServer {
namespace {

using Clock = std::chrono::steady_clock;

// A token call waits at most this long: it holds its server thread while it waits.
constexpr auto kCallTimeout = std::chrono::seconds(2);

// KEYS: token key, user key. ARGV: prefix, user id, token, lifetime ms, account, record.
// The user's earlier token goes, and so does the user pointer of whoever held this token
// number before: the one-login-per-user rule holds across instances.
constexpr const char* kAddScript = R"lua(
local old = redis.call('GET', KEYS[2])
if old then
  local oldKey = ARGV[1] .. old
  if redis.call('HGET', oldKey, 'id') == ARGV[2] then redis.call('DEL', oldKey) end
end
local prev = redis.call('HGET', KEYS[1], 'id')
if prev and prev ~= ARGV[2] then
  local prevUser = ARGV[1] .. 'user:' .. prev
  if redis.call('GET', prevUser) == ARGV[3] then redis.call('DEL', prevUser) end
end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'id', ARGV[2], 'account', ARGV[5], 'user', ARGV[6])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
redis.call('SET', KEYS[2], ARGV[3], 'PX', ARGV[4])
return 1
)lua";

// KEYS: token key. ARGV: prefix, lifetime ms, token. The record, with both keys renewed.
constexpr const char* kCheckScript = R"lua(
local r = redis.call('HMGET', KEYS[1], 'id', 'account', 'user')
if not r[1] or not r[3] then return false end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
local userKey = ARGV[1] .. 'user:' .. r[1]
if redis.call('GET', userKey) == ARGV[3] then redis.call('PEXPIRE', userKey, ARGV[2]) end
return r
)lua";

// KEYS: user key. ARGV: prefix, user id. The user's token goes with the pointer to it.
constexpr const char* kEndScript = R"lua(
local token = redis.call('GET', KEYS[1])
if token then
  local tokenKey = ARGV[1] .. token
  if redis.call('HGET', tokenKey, 'id') == ARGV[2] then redis.call('DEL', tokenKey) end
end
redis.call('DEL', KEYS[1])
return 1
)lua";

// Each operation is one Lua script, which Redis runs without interleaving other commands, so
// instances cannot see or change a token key and its user key halfway through an update. Every
// call reports its outcome to outage_, and an error refuses the operation.
class RedisTokenStore final : public TokenStore {
public:
    RedisTokenStore(redisUtil::RedisPool& pool, std::string prefix, UserInfoCodec codec)
        : calls_(pool, kCallTimeout),
          prefix_(std::move(prefix)),
          codec_(std::move(codec)),
          lifetimeMs_(std::to_string(std::chrono::milliseconds(kTokenLifetime).count())),
          outage_(pool, "token store", "calls that need a login answer NotLogin") {}

    bool Add(int64_t token, TokenInfo info) override {
        // Encoding comes before any Redis call, so a record that cannot be written leaves the
        // user's earlier login untouched.
        std::optional<std::string> record = codec_.encode ? codec_.encode(info.UserInfo) : std::nullopt;
        if (!record) {
            logUtilPlus::ErrorLog("token store: the record of user %d cannot be written to Redis; login refused",
                                  info.Id);
            return false;
        }
        std::string tokenText = std::to_string(token), id = std::to_string(info.Id);
        // With prefix "t:", token 8 and user 1, the keys are "t:8" and "t:user:1". The argument
        // order must match ARGV[1] to ARGV[6] in the script, which needs the prefix to build the
        // key of the earlier token, known only once the user key has been read.
        auto res = Eval(addScript_, {prefix_ + tokenText, prefix_ + "user:" + id},
                        {prefix_, id, tokenText, lifetimeMs_, info.Account, *record});
        if (res.err) {
            outage_.Failed(res.err.Text());
            return false;
        }
        outage_.Recovered();
        return true;
    }

    // The caller knows only the user id, so the script follows the user key to the token. A user
    // without a login also gives true, since the script returns 1 either way.
    bool EndLogin(int64_t userId) override {
        std::string id = std::to_string(userId);
        auto res = Eval(endScript_, {prefix_ + "user:" + id}, {prefix_, id});
        if (res.err) {
            outage_.Failed(res.err.Text());
            return false;
        }
        outage_.Recovered();
        return true;
    }

    // Validity and renewal are settled inside the script; the code here only decodes its reply.
    // Each call builds a new TokenInfo, so unlike the memory table no record is shared between
    // callers.
    std::pair<bool, std::shared_ptr<const TokenInfo>> Check(int64_t token) override {
        std::string tokenText = std::to_string(token);
        auto res = Eval(checkScript_, {prefix_ + tokenText}, {prefix_, lifetimeMs_, tokenText});
        if (res.err) {
            outage_.Failed(res.err.Text());
            return {false, nullptr};
        }
        outage_.Recovered();
        const auto& r = res.reply;
        // The script's false arrives as a null reply, not an array. That is the ordinary answer
        // for an unknown or expired token, so it is refused without a log line.
        if (r.type != redisUtil::Reply::Type::Array) return {false, nullptr};
        auto info = std::make_shared<TokenInfo>();
        std::optional<int64_t> id;
        std::optional<anyUtil::Any> user;
        // Elements follow the order of the script's HMGET: id, account, user. id and user stay
        // empty when the reply has another length, which leads to the refusal below.
        if (r.elements.size() == 3) {
            id = stringUtil::StringToInt64(r.elements[0].str);
            if (codec_.decode) user = codec_.decode(r.elements[2].str);
        }
        if (!id || !user) {
            // Written by something else under our prefix, or by a version that wrote it otherwise.
            logUtilPlus::ErrorLog("token store: a login record in Redis %s cannot be read; login refused", outage_.Where());
            return {false, nullptr};
        }
        info->Id = *id;
        info->Account = r.elements[1].str;
        info->UserInfo = std::move(*user);
        // Only this process's estimate. The expiry Redis holds on the key decides whether the
        // token is valid, and a steady clock reading means nothing on another machine, so it is
        // not stored.
        info->ExpireTime = Clock::now() + kTokenLifetime;
        return {true, std::move(info)};
    }

private:
    redisUtil::Result Eval(const redisUtil::Script& s, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
        return calls_.Eval(s, keys, args);
    }

    redisUtil::GatheredCalls calls_;
    const std::string prefix_;
    const UserInfoCodec codec_;
    const std::string lifetimeMs_;
    connection::RedisOutageLog outage_;
    const redisUtil::Script addScript_{kAddScript}, checkScript_{kCheckScript}, endScript_{kEndScript};
};

}  // namespace

std::shared_ptr<TokenStore> NewRedisTokenStore(redisUtil::RedisPool& pool, std::string keyPrefix, UserInfoCodec codec) {
    return std::make_shared<RedisTokenStore>(pool, std::move(keyPrefix), std::move(codec));
}

// Checks the name, the Redis client and the codec in turn and installs the store only after all
// three pass, so an error leaves the store in use unchanged.
errorUtil::Error InitTokenStore(UserInfoCodec codec) {
    using errorUtil::Error;
    std::string kind = configYaml::TokenStore();
    if (kind == "memory") {
        // Null selects the in-memory table, which holds the records as they are and needs no
        // codec.
        SetTokenStore(nullptr);
        return {};
    }
    // The match is exact: "Redis" is an error and does not fall back to memory, where logins would
    // silently not be shared between instances.
    if (kind != "redis")
        return Error::Invalid("token_store: \"" + stringUtil::ForLog(kind) + "\" is not a token store; use memory or redis");
    redisUtil::RedisPool* pool = connection::RedisDB();
    if (!pool)
        return Error::Invalid("token_store: redis needs the Redis client of db_config.redis_config, which is not open");
    // Without encode every Add would be refused, and without decode every Check, so this stops
    // start-up instead of failing at the first sign-in.
    if (!codec.encode || !codec.decode)
        return Error::Invalid("token_store: redis: no way to store the signed-in user's record");
    std::string prefix = configYaml::TokenKeyPrefix();
    // codec is moved from here on, so the test of its two functions has to come first. prefix is
    // copied because the log line below still uses it.
    SetTokenStore(NewRedisTokenStore(*pool, prefix, std::move(codec)));
    // Instances share logins only when server, database number and prefix all agree, so the line
    // shows the three together for comparison.
    logUtilPlus::InfoLog("token store: Redis %s db %d, key prefix %s", connection::MaskRedisAddress(pool->Address()),
                         pool->Config().Database, stringUtil::ForLog(prefix));
    return {};
}

}  // namespace webServer
