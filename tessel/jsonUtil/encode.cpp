// The wire form of any-values, byte-compatible with Go's encoding/json defaults.
#include <charconv>
#include <cmath>

#include "tessel/jsonUtil/jsonUtil.h"
#include "tessel/jsonUtil/utf8.h"

namespace jsonUtil {
namespace {

using anyUtil::Any;
using K = Any::Kind;

constexpr char kHex[] = "0123456789abcdef";

// Bytes under 0x80 that are written as they are.
struct SafeTable {
    // Indexed by byte value, so only for bytes under 0x80. safe() starts every entry at false,
    // which leaves the controls 0x00 to 0x1f unsafe; 0x7f is set to true and goes out raw.
    bool safe[128];
    constexpr SafeTable() : safe() {
        for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
        for (char c : {'"', '\\', '<', '>', '&'}) safe[int(c)] = false;
    }
};
constexpr SafeTable kSafe;

// Turns every three bytes into four characters of six bits each. The alphabet holds nothing that
// JSON must escape, so the text goes between the quotes directly. Empty input gives "".
void AppendBase64(std::string& out, std::string_view b) {
    static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out += '"';
    size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        // The uint8_t casts keep bytes of 0x80 and above from sign-extending into the upper bits
        // where char is signed.
        uint32_t v = uint8_t(b[i]) << 16 | uint8_t(b[i + 1]) << 8 | uint8_t(b[i + 2]);
        out += tbl[v >> 18]; out += tbl[(v >> 12) & 63]; out += tbl[(v >> 6) & 63]; out += tbl[v & 63];
    }
    // One or two bytes are left. The missing ones count as zero bits and '=' fills the group to
    // four: "AB" gives v = 0x414200, sextets 16, 20, 8, so QUI=.
    if (size_t rest = b.size() - i) {
        uint32_t v = uint8_t(b[i]) << 16 | (rest == 2 ? uint8_t(b[i + 1]) << 8 : 0);
        out += tbl[v >> 18]; out += tbl[(v >> 12) & 63];
        out += rest == 2 ? tbl[(v >> 6) & 63] : '=';
        out += '=';
    }
    out += '"';
}

}  // namespace

// Copies clean runs in one piece: bytes from start to i are pending, and each escape first flushes
// them, then moves start past the bytes it replaced.
void AppendString(std::string& out, std::string_view s) {
    out += '"';
    size_t start = 0;  // first byte not yet copied
    for (size_t i = 0; i < s.size();) {
        uint8_t c = uint8_t(s[i]);
        if (c < 0x80) {
            if (kSafe.safe[c]) { ++i; continue; }
            out.append(s.data() + start, i - start);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out += "\\u00"; out += kHex[c >> 4]; out += kHex[c & 15];
            }
            start = ++i;
            continue;
        }
        size_t n = ValidRuneLen(s, i);
        if (n == 0) {
            out.append(s.data() + start, i - start);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // U+2028 and U+2029 break JavaScript string literals.
        if (n == 3 && c == 0xE2 && uint8_t(s[i + 1]) == 0x80 && (uint8_t(s[i + 2]) & 0xFE) == 0xA8) {
            out.append(s.data() + start, i - start);
            out += uint8_t(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            start = i += 3;
            continue;
        }
        i += n;
    }
    out.append(s.data() + start, s.size() - start);
    out += '"';
}

// Expects a finite f; Append turns the others away first. Zero skips the range test, which would
// otherwise pick the exponent form for it, and keeps its sign as "-0".
void AppendFloat(std::string& out, double f, int bits) {
    double a = std::fabs(f);
    bool exp = false;
    if (a != 0) {
        if (bits == 32) {
            // Compared as float against float limits: 1e-6f widened to double is about
            // 9.99999997e-7, which would fall under the double limit.
            float fa = float(a);
            exp = fa < 1e-6f || fa >= 1e21f;
        } else {
            exp = a < 1e-6 || a >= 1e21;
        }
    }
    char buf[64];
    auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
    // The float overload finds the shortest digits that identify a float, so 0.1f gives 0.1 and
    // not 0.10000000149011612.
    auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, float(f), fmt)
                        : std::to_chars(buf, buf + sizeof buf, f, fmt);
    size_t n = r.ptr - buf;
    // 1e-07 -> 1e-7, as Go writes it.
    if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
        buf[n - 2] = buf[n - 1];
        --n;
    }
    out.append(buf, n);
}

namespace {

// An object of the (key, value) pairs, in their order.
template <class Pairs>
errorUtil::Error AppendObject(std::string& out, const Pairs& pairs) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : pairs) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k);
        out += ':';
        // Append and this function call each other, one round per nesting level. An error leaves
        // at once, with the object unclosed in out.
        if (auto err = Append(out, e)) return err;
    }
    out += '}';
    return {};
}

}  // namespace

// Handles null, bool, floats, text and containers in the switch; the remaining kinds fall out of
// it and are written as integers.
errorUtil::Error Append(std::string& out, const Any& v) {
    char buf[32];
    switch (v.kind()) {
        case K::Null: out += "null"; return {};
        case K::Bool: out += v.AsBool() ? "true" : "false"; return {};
        case K::Float32:
        case K::Float64: {
            double d = v.AsDouble();
            if (!std::isfinite(d)) {
                char t[16];
                auto r = std::to_chars(t, t + sizeof t, d);
                std::string s(t, r.ptr);
                // The last branch takes whatever spelling to_chars has for a NaN, signed or not.
                if (s == "inf") s = "+Inf"; else if (s == "-inf") s = "-Inf"; else s = "NaN";
                return errorUtil::Error::Invalid("json: unsupported value: " + s);
            }
            AppendFloat(out, d, v.kind() == K::Float32 ? 32 : 64);
            return {};
        }
        case K::String: AppendString(out, v.AsString()); return {};
        case K::Bytes: AppendBase64(out, v.AsString()); return {};
        case K::List: {
            out += '[';
            bool first = true;
            for (const Any& e : v.AsList()) {
                if (!first) out += ',';
                first = false;
                if (auto err = Append(out, e)) return err;
            }
            out += ']';
            return {};
        }
        case K::Map: return AppendObject(out, v.AsMap());
        // Fields keep the order Fields() gives them, unsorted.
        case K::Record: return AppendObject(out, v.AsRecord()->Fields());
        default: break;
    }
    // Unsigned values need their own branch, as those above the int64_t maximum would not survive
    // AsInt. The longest result has 20 characters.
    auto r = v.IsSigned() ? std::to_chars(buf, buf + sizeof buf, v.AsInt())
                          : std::to_chars(buf, buf + sizeof buf, v.AsUint());
    out.append(buf, r.ptr);
    return {};
}

}  // namespace jsonUtil
