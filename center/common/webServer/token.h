// Login tokens with a sliding 24-hour expiry, and the set of operations exempt from them.
// The records live in the token store chosen at start-up (tokenStore.h): this process's
// memory by default, or Redis, shared by every instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessel/anyUtil/any.h"

namespace webServer {

using SteadyTime = std::chrono::steady_clock::time_point;

struct TokenInfo {
    int64_t Id = 0;            // the user's id: one login per user
    std::string Account;
    anyUtil::Any UserInfo;     // the user's record, handed to every non-exempt operation
    SteadyTime ExpireTime{};   // monotonic: wall-clock changes neither shorten nor lengthen a login
};

inline constexpr std::chrono::hours kTokenLifetime{24};

/// Records a login under token (ExpireTime = now + 24 h), ending the same user's earlier login.
/// False when the store could not record it (logged there): the token must not be handed out.
bool AddLoginUserToken(int64_t token, TokenInfo tokenInfo);

/// Whether token is valid; a valid token's expiry moves to now + 24 h. An expired entry is removed.
/// The record stays owned by the table: callers only read its UserInfo. A store that cannot be
/// reached answers not valid.
std::pair<bool, std::shared_ptr<const TokenInfo>> CheckToken(int64_t token);

/// Ends the login of the user with this id (sign-out, a disabled account, a reset password),
/// in every instance that shares the store. False when the store could not be reached (logged).
bool EndUserLogin(int64_t userId);

/// Logins whose token has not expired (an expired one stays in the table until next checked);
/// nullopt with a shared store, whose logins belong to every instance.
std::optional<size_t> ActiveLoginCount();

/// Start-up only: the operation needs no token.
void AddSkipVerifyTokenPage(std::string_view moduleName, std::string_view methodName);
bool IsSkipVerifyTokenPage(std::string_view moduleName, std::string_view methodName);

/// Tests: replaces the clock of the in-memory store (nullptr restores the steady clock).
void SetTokenClockForTest(std::function<SteadyTime()> now);

}  // namespace webServer
