// UTF-8 decoding with the acceptance rules the JSON codec needs (no surrogates, no overlongs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace jsonUtil {

/// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there starts none.
size_t ValidRuneLen(std::string_view s, size_t i);

/// s with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

}  // namespace jsonUtil
