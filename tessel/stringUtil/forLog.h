// Outside text (request bodies, targets, header values, statements) as it may enter a log entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace stringUtil {

/// Bytes of outside text a log entry carries at most.
inline constexpr size_t kLogTextLimit = 4096;

/// Length of the well-formed UTF-8 sequence at the start of text (1 to 4), 0 when it starts with
/// a byte that begins none (a stray continuation byte, an overlong form, a surrogate, beyond
/// U+10FFFF, or cut short).
size_t Utf8SequenceLength(std::string_view text);

/// text with every byte that is not part of well-formed UTF-8 written as \xNN; the rest, control
/// bytes included, unchanged. A log line is then valid UTF-8 whatever text went into it.
std::string ValidUtf8(std::string_view text);
/// Whether text is well-formed UTF-8 (ValidUtf8 would leave it unchanged).
bool IsValidUtf8(std::string_view text);

/// text with CR, LF, TAB and NUL written as \r, \n, \t, \x00, every other control byte and every
/// byte that is not part of well-formed UTF-8 as \xNN,
/// so it can never start a forged entry; longer than limit bytes, its first limit bytes (cut on a
/// UTF-8 boundary) followed by "…(<n> bytes)", n being the whole text's length. Everything a
/// well-behaved caller sends (printable UTF-8, spaces) comes out unchanged.
std::string ForLog(std::string_view text, size_t limit = kLogTextLimit);

}  // namespace stringUtil
