// Splitting texts on several separators, and strict decimal parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stringUtil {

/// Pieces of s between separators. At each step the earliest separator wins, the longest one
/// on a tie; empty pieces are dropped except the last. No seps: "," ";" ":" "|" "||".
/// Empty separators are ignored.
std::vector<std::string> Split(std::string_view s, const std::vector<std::string_view>& seps = {});

/// Base-10 signed 64-bit value of str (optional leading + or -, nothing else);
/// nullopt when it does not parse or is out of range.
std::optional<int64_t> StringToInt64(std::string_view str);

}  // namespace stringUtil
