// Login tokens: unpredictable, so that knowing when someone signed in does not reveal the token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "center/common/webServer/tokenStore.h"

namespace admin {

/// A non-zero signed 64-bit number from the operating system's secure random source;
/// nullopt when that source fails.
std::optional<int64_t> NewLoginToken();

/// How a shared token store keeps the signed-in Admin: every field but the password digest,
/// which no operation reads from the login and which has no business in a shared cache.
webServer::UserInfoCodec AdminRecordCodec();

/// Start-up, after the connections: the token store of token_store; an unknown store or a
/// missing Redis client ends start-up with its message.
void InitLoginTokens();

}  // namespace admin
