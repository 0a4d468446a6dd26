/*
 * Turns field tables into form text and checks and normalises header names and values. EncodeForm
 * builds on QueryEscape, and CanonicalHeaderKey asks ValidHeaderName before it changes a letter.
 * The character tests use plain ASCII ranges, so the locale has no influence.
 */
#include "tessel/webUtil/form.h"

namespace webUtil {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

bool isTokenChar(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string QueryEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Unsigned, so bytes above 0x7F index hex correctly: 0xC3 splits into 12 and 3 and becomes
    // %C3.
    for (unsigned char c : s) {
        if (isUnreserved(c)) {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string EncodeForm(const FormData& data) {
    std::string out;
    for (const auto& [name, value] : data) {
        // Works even when the first name and value are both empty, because '=' is added for each
        // pair.
        if (!out.empty()) out += '&';
        out += QueryEscape(name);
        out += '=';
        out += QueryEscape(value);
    }
    return out;
}

bool ValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!isTokenChar(c)) return false;
    return true;
}

bool ValidHeaderValue(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string CanonicalHeaderKey(std::string_view name) {
    if (!ValidHeaderName(name)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        // A '-' raises the letter after it, so "content-TYPE" becomes "Content-Type".
        upper = c == '-';
    }
    return out;
}

}  // namespace webUtil
