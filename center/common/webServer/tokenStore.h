// Where login records live: one small interface, the in-memory table (the default) and a
// Redis store shared by every velmora instance that points at the same Redis and key prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "center/common/webServer/token.h"
#include "tessel/errorUtil/error.h"

namespace redisUtil {
class RedisPool;
}

namespace webServer {

class TokenStore {
public:
    virtual ~TokenStore() = default;
    /// Records the login, ending the same user's earlier one; false when it was not recorded.
    virtual bool Add(int64_t token, TokenInfo info) = 0;
    /// (valid, record); a valid token's expiry slides to 24 hours from now.
    virtual std::pair<bool, std::shared_ptr<const TokenInfo>> Check(int64_t token) = 0;
    /// Ends the user's login at once; false when it could not (a store out of reach).
    virtual bool EndLogin(int64_t) { return false; }
    /// Logins whose token has not expired; nullopt when the store cannot tell cheaply (shared).
    virtual std::optional<size_t> ActiveLogins() { return std::nullopt; }
};

/// How a shared store writes the user's record and reads it back; supplied by the module that
/// signs users in, since only it knows the record's type. encode answers nullopt for a record
/// it does not know, decode for a text it cannot read.
struct UserInfoCodec {
    std::function<std::optional<std::string>(const anyUtil::Any&)> encode;
    std::function<std::optional<anyUtil::Any>(std::string_view)> decode;
};

/// The table in this process's memory: logins end with the process.
std::shared_ptr<TokenStore> NewMemoryTokenStore();

/// Records in Redis under keyPrefix: "<prefix><token>" (a hash of id, account and the encoded
/// record) and "<prefix>user:<id>" (the user's current token), both expiring 24 hours after
/// their last use. pool must outlive the store.
std::shared_ptr<TokenStore> NewRedisTokenStore(redisUtil::RedisPool& pool, std::string keyPrefix,
                                               UserInfoCodec codec);

/// Start-up only (or single-threaded tests): the store AddLoginUserToken and CheckToken use;
/// nullptr puts back the in-memory one.
void SetTokenStore(std::shared_ptr<TokenStore> store);

/// Start-up: the store named by token_store ("memory" or "redis", with token_key_prefix and the
/// Redis of the connection set). Invalid for any other name, or a Redis store that cannot be had.
errorUtil::Error InitTokenStore(UserInfoCodec codec);

}  // namespace webServer
