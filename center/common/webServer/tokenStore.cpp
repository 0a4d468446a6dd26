// The Redis token store and the start-up choice of store.
#include "center/common/webServer/tokenStore.h"

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <vector>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/redisUtil/redisPool.h"
#include "tessel/stringUtil/forLog.h"
#include "tessel/stringUtil/split.h"
#include "tessel/taskUtil/fiber.h"

namespace webServer {
namespace {

using Clock = std::chrono::steady_clock;

// A token call waits at most this long: it holds its server thread while it waits.
constexpr auto kCallTimeout = std::chrono::seconds(2);
// The most calls one pipeline carries.
constexpr size_t kGroupCalls = 64;
// While Redis stays unreachable, one error line per interval, not one per request.
constexpr auto kErrorLogInterval = std::chrono::seconds(10);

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

struct Script {
    std::string text, sha;
    explicit Script(const char* t) : text(t) {
        unsigned char d[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
        static const char* hex = "0123456789abcdef";
        for (unsigned char c : d) {
            sha += hex[c >> 4];
            sha += hex[c & 15];
        }
    }
};

void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) s.replace(p, what.size(), with);
}

// An address written as scheme://user:password@host:port keeps its password out of the log.
std::string MaskAddress(std::string address) {
    auto at = address.rfind('@');
    if (at == std::string::npos) return address;
    auto start = address.find("//");
    start = start == std::string::npos || start > at ? 0 : start + 2;
    auto colon = address.find(':', start);
    if (colon != std::string::npos && colon < at) start = colon + 1;
    return address.replace(start, at - start, "***");
}

class RedisTokenStore final : public TokenStore {
public:
    RedisTokenStore(redisUtil::RedisPool& pool, std::string prefix, UserInfoCodec codec)
        : pool_(pool),
          prefix_(std::move(prefix)),
          codec_(std::move(codec)),
          lifetimeMs_(std::to_string(std::chrono::milliseconds(kTokenLifetime).count())),
          password_(pool.Config().Password),
          where_(MaskAddress(pool.Address()) + " db " + std::to_string(pool.Config().Database)) {
        ReplaceAll(where_, password_, "***");
    }

    bool Add(int64_t token, TokenInfo info) override {
        std::optional<std::string> record = codec_.encode ? codec_.encode(info.UserInfo) : std::nullopt;
        if (!record) {
            logUtilPlus::ErrorLog("token store: the record of user %d cannot be written to Redis; login refused",
                                  info.Id);
            return false;
        }
        std::string tokenText = std::to_string(token), id = std::to_string(info.Id);
        auto res = Eval(addScript_, {prefix_ + tokenText, prefix_ + "user:" + id},
                        {prefix_, id, tokenText, lifetimeMs_, info.Account, *record});
        if (res.err) {
            Failed(res.err.Text());
            return false;
        }
        Recovered();
        return true;
    }

    std::pair<bool, std::shared_ptr<const TokenInfo>> Check(int64_t token) override {
        std::string tokenText = std::to_string(token);
        auto res = Eval(checkScript_, {prefix_ + tokenText}, {prefix_, lifetimeMs_, tokenText});
        if (res.err) {
            Failed(res.err.Text());
            return {false, nullptr};
        }
        Recovered();
        const auto& r = res.reply;
        if (r.type != redisUtil::Reply::Type::Array) return {false, nullptr};
        auto info = std::make_shared<TokenInfo>();
        std::optional<int64_t> id;
        std::optional<anyUtil::Any> user;
        if (r.elements.size() == 3) {
            id = stringUtil::StringToInt64(r.elements[0].str);
            if (codec_.decode) user = codec_.decode(r.elements[2].str);
        }
        if (!id || !user) {
            // Written by something else under our prefix, or by a version that wrote it otherwise.
            logUtilPlus::ErrorLog("token store: a login record in Redis %s cannot be read; login refused", where_);
            return {false, nullptr};
        }
        info->Id = *id;
        info->Account = r.elements[1].str;
        info->UserInfo = std::move(*user);
        info->ExpireTime = Clock::now() + kTokenLifetime;
        return {true, std::move(info)};
    }

private:
    redisUtil::Result Eval(const Script& s, const std::vector<std::string>& keys, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"EVALSHA", s.sha, std::to_string(keys.size())};
        argv.insert(argv.end(), keys.begin(), keys.end());
        argv.insert(argv.end(), args.begin(), args.end());
        Waiting w{std::move(argv), &s, {}, taskUtil::CurrentFiber()};
        // Calls made on fibers of one thread in one turn of its loop share a round trip: each
        // parks, and on the loop's next turn they go to Redis together as one pipeline.
        if (w.fiber) {
            std::vector<Waiting*>& waiting = WaitingOn(this);
            if (!waiting.empty() || taskUtil::Later([this] { RunGathered(); })) {
                waiting.push_back(&w);
                taskUtil::Park();
                return std::move(w.result);
            }
        }
        std::vector<Waiting*> one{&w};
        Run(one);
        return std::move(w.result);
    }

    struct Waiting {
        std::vector<std::string> argv;
        const Script* script;
        redisUtil::Result result;
        taskUtil::Fiber* fiber;
    };

    // This thread's parked calls, per store.
    static std::vector<Waiting*>& WaitingOn(const RedisTokenStore* store) {
        thread_local std::vector<std::pair<const RedisTokenStore*, std::vector<Waiting*>>> t_waiting;
        for (auto& [s, waiting] : t_waiting)
            if (s == store) return waiting;
        return t_waiting.emplace_back(store, std::vector<Waiting*>{}).second;
    }

    void RunGathered() {
        std::vector<Waiting*> all = std::exchange(WaitingOn(this), {});
        for (size_t i = 0; i < all.size(); i += kGroupCalls)
            Run(std::span<Waiting* const>(all).subspan(i, std::min(kGroupCalls, all.size() - i)));
        for (Waiting* w : all) taskUtil::Wake(w->fiber);
    }

    // One pipeline; a restarted (or flushed) server has forgotten the scripts: the calls it
    // refused for that go again with the script text.
    void Run(std::span<Waiting* const> calls) {
        auto deadline = Clock::now() + kCallTimeout;
        std::vector<std::vector<std::string>> argvs;
        argvs.reserve(calls.size());
        for (Waiting* w : calls) argvs.push_back(w->argv);
        std::vector<redisUtil::Result> results = pool_.DoAll(argvs, deadline);
        std::vector<Waiting*> again;
        argvs.clear();
        for (size_t i = 0; i < calls.size(); ++i) {
            calls[i]->result = std::move(results[i]);
            const auto& err = calls[i]->result.err;
            if (err && err.Text().starts_with("NOSCRIPT")) {
                again.push_back(calls[i]);
                argvs.push_back(calls[i]->argv);
                argvs.back()[0] = "EVAL";
                argvs.back()[1] = calls[i]->script->text;
            }
        }
        if (again.empty()) return;
        results = pool_.DoAll(argvs, deadline);
        for (size_t i = 0; i < again.size(); ++i) again[i]->result = std::move(results[i]);
    }

    void Failed(const std::string& why) {
        std::string cause = why;
        ReplaceAll(cause, password_, "***");
        uint64_t skipped;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto now = Clock::now();
            if (failing_ && now - lastLine_ < kErrorLogInterval) {
                ++skipped_;
                return;
            }
            failing_ = true;
            lastLine_ = now;
            skipped = std::exchange(skipped_, 0);
        }
        std::string more = skipped ? " (" + std::to_string(skipped) + " more failures since the last line)" : "";
        logUtilPlus::ErrorLog("token store: Redis %s cannot be reached, calls that need a login answer NotLogin: %s%s",
                              where_, stringUtil::ForLog(cause), more);
    }

    void Recovered() {
        if (!failing_.load(std::memory_order_relaxed)) return;
        uint64_t skipped;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!failing_) return;
            failing_ = false;
            skipped = std::exchange(skipped_, 0);
        }
        logUtilPlus::InfoLog("token store: Redis %s answers again (%d failures since the last error line)", where_,
                             skipped);
    }

    redisUtil::RedisPool& pool_;
    const std::string prefix_;
    const UserInfoCodec codec_;
    const std::string lifetimeMs_;
    const std::string password_;
    std::string where_;  // address and database, password masked
    const Script addScript_{kAddScript}, checkScript_{kCheckScript};

    std::mutex mu_;
    std::atomic<bool> failing_{false};
    Clock::time_point lastLine_{};
    uint64_t skipped_ = 0;
};

}  // namespace

std::shared_ptr<TokenStore> NewRedisTokenStore(redisUtil::RedisPool& pool, std::string keyPrefix, UserInfoCodec codec) {
    return std::make_shared<RedisTokenStore>(pool, std::move(keyPrefix), std::move(codec));
}

std::string InitTokenStore(UserInfoCodec codec) {
    std::string kind = configYaml::TokenStore();
    if (kind == "memory") {
        SetTokenStore(nullptr);
        return "";
    }
    if (kind != "redis")
        return "token_store: \"" + stringUtil::ForLog(kind) + "\" is not a token store; use memory or redis";
    redisUtil::RedisPool* pool = connection::RedisDB();
    if (!pool) return "token_store: redis needs the Redis client of db_config.redis_config, which is not open";
    if (!codec.encode || !codec.decode) return "token_store: redis: no way to store the signed-in user's record";
    std::string prefix = configYaml::TokenKeyPrefix();
    SetTokenStore(NewRedisTokenStore(*pool, prefix, std::move(codec)));
    logUtilPlus::InfoLog("token store: Redis %s db %d, key prefix %s", MaskAddress(pool->Address()),
                         pool->Config().Database, stringUtil::ForLog(prefix));
    return "";
}

}  // namespace webServer
