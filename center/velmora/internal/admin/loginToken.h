// Login tokens: unpredictable, so that knowing when someone signed in does not reveal the token.
#pragma once

#include <cstdint>
#include <optional>

namespace admin {

/// A non-zero signed 64-bit number from the operating system's secure random source;
/// nullopt when that source fails.
std::optional<int64_t> NewLoginToken();

}  // namespace admin
