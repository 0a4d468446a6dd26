// Outside text (request bodies, targets, header values, statements) as it may enter a log entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace stringUtil {

/// Bytes of outside text a log entry carries at most.
inline constexpr size_t kLogTextLimit = 4096;

/// text with CR, LF, TAB and NUL written as \r, \n, \t, \x00 and every other control byte as \xNN,
/// so it can never start a forged entry; longer than limit bytes, its first limit bytes (cut on a
/// UTF-8 boundary) followed by "…(<n> bytes)", n being the whole text's length. Everything a
/// well-behaved caller sends (printable UTF-8, spaces) comes out unchanged.
std::string ForLog(std::string_view text, size_t limit = kLogTextLimit);

}  // namespace stringUtil
