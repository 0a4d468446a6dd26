/*
 * Tells valid UTF-8 from stray bytes: the lead byte fixes the length and the range of the second
 * byte, and ReplaceInvalidUtf8 steps by that length, or by one byte on 0.
 */
#include "tessel/jsonUtil/utf8.h"

#include <string>

namespace jsonUtil {

size_t ValidRuneLen(std::string_view s, size_t i) {
    // -1 past the end fails every range check, so a cut-off sequence gives 0.
    auto at = [&](size_t k) -> int { return i + k < s.size() ? uint8_t(s[i + k]) : -1; };
    auto cont = [&](size_t k, int lo = 0x80, int hi = 0xBF) { int c = at(k); return c >= lo && c <= hi; };
    int c = at(0);
    if (c < 0x80) return c < 0 ? 0 : 1;
    // Continuation bytes, and C0 and C1, which could only start overlong forms.
    if (c < 0xC2) return 0;
    if (c <= 0xDF) return cont(1) ? 2 : 0;
    if (c <= 0xEF) {
        // E0 below A0 would be overlong; ED above 9F would be a surrogate.
        int lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c <= 0xF4) {
        // F0 below 90 would be overlong; F4 above 8F would pass U+10FFFF.
        int lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

std::string ReplaceInvalidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = ValidRuneLen(s, i);
        if (n == 0) { out += "\xEF\xBF\xBD"; ++i; continue; }
        out.append(s.data() + i, n);
        i += n;
    }
    return out;
}

}  // namespace jsonUtil
