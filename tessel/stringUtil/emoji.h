// The emoji code-point set.
#pragma once

#include <unordered_map>

namespace stringUtil {

/// Code point -> itself, used as a set; built by Init (or on first use).
const std::unordered_map<char32_t, char32_t>& EmojiData();

bool IsEmoji(char32_t codePoint);

}  // namespace stringUtil
