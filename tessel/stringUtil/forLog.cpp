/*
 * Makes arbitrary bytes fit for a log. Utf8SequenceLength judges the sequence at the front of a
 * text, and the other functions walk their input with it: IsValidUtf8 gives up at the first 0,
 * while ValidUtf8 and ForLog escape that one byte and go on. ForLog also escapes control bytes,
 * and settles where to cut before it scans.
 */
#include "tessel/stringUtil/forLog.h"

namespace stringUtil {
namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
}
}  // namespace

size_t Utf8SequenceLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    // Only the second byte ever has narrower bounds; later ones may be anything from 0x80 to 0xBF.
    // ED A0 80 fails because A0 is above the 0x9F set for ED.
    unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;       // overlong
        else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;       // overlong
        else if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    // The size test must come first, since b(1) and the loop below read up to n bytes.
    if (text.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if ((b(i) & 0xC0) != 0x80) return 0;
    return n;
}

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = Utf8SequenceLength(text.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
        size_t n = Utf8SequenceLength(text.substr(i));
        if (n == 0) {
            AppendHex(out, static_cast<unsigned char>(text[i]));
            // Moves on by one byte only, so the rest of a broken sequence is judged afresh: E4 B8
            // 'a' becomes \xe4, \xb8 and a plain 'a'.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string ForLog(std::string_view text, size_t limit) {
    size_t keep = text.size();
    if (keep > limit) {
        // With "中中中" and limit 4, text[4] is a continuation byte, so keep drops to 3. Reading
        // text[keep] is in range because keep is below the size here.
        keep = limit;
        // Never end inside a UTF-8 sequence: back up over continuation bytes to a lead byte.
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string out;
    out.reserve(keep + 32);
    for (size_t i = 0; i < keep; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A sequence cut by the limit counts as whole: it was cut on a lead byte.
            size_t n = Utf8SequenceLength(text.substr(i, keep - i));
            if (n == 0) {
                AppendHex(out, c);
            } else {
                out.append(text.substr(i, n));
                // The loop's own ++i adds the last step.
                i += n - 1;
            }
            continue;
        }
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    AppendHex(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    // The limit counts input bytes, so escapes and this suffix can make the result longer than
    // limit.
    if (keep < text.size()) out += "…(" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace stringUtil
