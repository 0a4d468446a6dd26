// Formatting primitives honouring flags, width and precision (Go's fmt type).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tessel/fmtUtil/printer.h"

namespace fmtUtil::detail {
namespace {

// Index 16 holds the 'x' of the hex prefix, so digits[16] has the same case as the digits.
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "中" has three bytes and
// counts as one.
size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Byte length of the first n runes of s.
size_t runePrefix(std::string_view s, size_t n) {
    // Steps over a lead byte and then its continuation bytes, so a cut never lands inside a
    // well-formed character.
    size_t i = 0;
    while (i < s.size() && n > 0) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --n;
    }
    return i;
}

// Approximates Go's strconv.IsPrint: graphic characters and the ASCII space.
bool isPrint(char32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
    if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
    if ((r >= 0xD800 && r <= 0xDFFF) || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
    // The mask catches the last two code points of each plane, such as 0xFFFE and 0x1FFFF, which
    // are noncharacters.
    if ((r & 0xFFFE) == 0xFFFE || r > 0x10FFFF) return false;
    return true;
}

// Shortest decimal digits that read back as the same value (float32 or float64),
// with the decimal point position: value = 0.digits x 10^dp.
void shortestDigits(double v, int size, std::string& digits, int& dp) {
    char tmp[64];
    // Narrowing to float first matters: 0.1f held in a double would otherwise yield the long
    // digits of 0.10000000149011612 instead of a single 1.
    auto res = size == 32 ? std::to_chars(tmp, tmp + sizeof tmp, static_cast<float>(v), std::chars_format::scientific)
                          : std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
    std::string_view s(tmp, res.ptr - tmp);
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    size_t e = s.find('e');
    for (size_t i = 0; i < e; ++i)
        if (s[i] != '.') digits += s[i];
    // The + 1 moves the point from after the first digit to before it: 1.234567e+06 gives digits
    // 1234567 and dp 7.
    dp = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

void appendExponent(std::string& out, char e, int exp) {
    out += e;
    out += exp < 0 ? '-' : '+';
    if (exp < 0) exp = -exp;
    // At least two exponent digits are written: 7 gives e+07, while 100 stays e+100.
    if (exp < 10) out += '0';
    out += std::to_string(exp);
}

// Go's %v (%g with the shortest digits): exponent form when the decimal exponent is
// below -4 or at least 6 (Go's precision for this decision), else plain digits.
void shortestG(std::string& out, double v, int size, bool upper) {
    std::string d;
    int dp;
    shortestDigits(v, size, d, dp);
    int nd = int(d.size());
    int exp = dp - 1;
    if (d == "0") exp = 0, dp = 1;
    if (exp < -4 || exp >= 6) {
        out += d[0];
        if (nd > 1) {
            out += '.';
            out.append(d, 1);
        }
        appendExponent(out, upper ? 'E' : 'e', exp);
        return;
    }
    if (dp > 0) {
        // Digits that run out before the decimal point are filled with zeros: 100000 has the
        // single digit 1 and dp 6.
        for (int i = 0; i < dp; ++i) out += i < nd ? d[i] : '0';
    } else {
        out += '0';
    }
    int decimals = std::max(nd - dp, 0);
    if (decimals > 0) {
        out += '.';
        for (int i = 0; i < decimals; ++i) {
            // A negative index stands for a zero between the point and the first digit. For
            // 0.0001, d is "1" and dp is -3, so four decimals are written with idx running from -3
            // to 0.
            int idx = dp + i;
            out += idx >= 0 && idx < nd ? d[idx] : '0';
        }
    }
}

}  // namespace

// Encodes one code point as UTF-8, replacing surrogates and values above 0x10FFFF with U+FFFD.
// U+4E2D takes the three-byte branch and becomes E4 B8 AD.
void AppendRune(std::string& out, char32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    if (r < 0x80) {
        out += char(r);
    } else if (r < 0x800) {
        out += char(0xC0 | (r >> 6));
        out += char(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += char(0xE0 | (r >> 12));
        out += char(0x80 | ((r >> 6) & 0x3F));
        out += char(0x80 | (r & 0x3F));
    } else {
        out += char(0xF0 | (r >> 18));
        out += char(0x80 | ((r >> 12) & 0x3F));
        out += char(0x80 | ((r >> 6) & 0x3F));
        out += char(0x80 | (r & 0x3F));
    }
}

// Escapes only the quote in use, so a single quote inside double quotes stays as it is. The quote
// and backslash test must precede isPrint, which accepts both.
void AppendQuotedRune(std::string& out, char32_t r, char quote) {
    if (r == char32_t(quote) || r == '\\') {
        out += '\\';
        out += char(r);
        return;
    }
    if (isPrint(r)) {
        AppendRune(out, r);
        return;
    }
    char tmp[16];
    switch (r) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    if (r < ' ' || r == 0x7F) std::snprintf(tmp, sizeof tmp, "\\x%02x", unsigned(r));
    else if (r > 0x10FFFF) std::snprintf(tmp, sizeof tmp, "\\ufffd");
    else if (r < 0x10000) std::snprintf(tmp, sizeof tmp, "\\u%04x", unsigned(r));
    else std::snprintf(tmp, sizeof tmp, "\\U%08x", unsigned(r));
    out += tmp;
}

void Printer::writePadding(int n) {
    if (n <= 0) return;
    // Zeros are used only on the left; added after a number they would change its value.
    buf.append(size_t(n), f.zero && !f.minus ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
    if (!f.widPresent || f.wid == 0) {
        buf.append(s);
        return;
    }
    // Width counts characters, not bytes. Text already wider gives a negative count, which
    // writePadding ignores, so nothing is cut.
    int width = f.wid - int(runeCount(s));
    if (!f.minus) {
        writePadding(width);
        buf.append(s);
    } else {
        buf.append(s);
        writePadding(width);
    }
}

void Printer::fmtS(std::string_view s) {
    if (f.precPresent) s = s.substr(0, runePrefix(s, size_t(f.prec)));
    pad(s);
}

void Printer::fmtSx(std::string_view s, bool upper) {
    const char* digits = upper ? kUpper : kLower;
    // Precision limits the input bytes here, not characters or hex digits.
    int length = int(s.size());
    if (f.precPresent && f.prec < length) length = f.prec;
    int width = 2 * length;
    if (width > 0) {
        if (f.space) {
            // With '#' and ' ' together each byte gets its own prefix: "abc" takes 3 * 4
            // characters plus 2 spaces, 14 in all.
            if (f.sharp) width *= 2;
            width += length - 1;
        } else if (f.sharp) {
            width += 2;
        }
    } else {
        // Empty input prints padding alone, without a 0x prefix.
        if (f.widPresent) writePadding(f.wid);
        return;
    }
    if (f.widPresent && f.wid > width && !f.minus) writePadding(f.wid - width);
    if (f.sharp) {
        buf += '0';
        buf += digits[16];
    }
    for (int i = 0; i < length; ++i) {
        if (f.space && i > 0) {
            buf += ' ';
            if (f.sharp) {
                buf += '0';
                buf += digits[16];
            }
        }
        auto c = static_cast<unsigned char>(s[size_t(i)]);
        buf += digits[c >> 4];
        buf += digits[c & 0xF];
    }
    if (f.widPresent && f.wid > width && f.minus) writePadding(f.wid - width);
}

void Printer::fmtQ(std::string_view s) {
    if (f.precPresent) s = s.substr(0, runePrefix(s, size_t(f.prec)));
    std::string q;
    // '#' asks for a backquoted string, which has no escapes; a backquote, DEL or a control
    // character other than tab forces the double-quoted form.
    bool backquote = f.sharp;
    for (unsigned char c : s)
        if ((c < ' ' && c != '\t') || c == '`' || c == 0x7F) backquote = false;
    if (backquote) {
        q = "`" + std::string(s) + "`";
    } else {
        q += '"';
        for (size_t i = 0; i < s.size();) {
            auto c = static_cast<unsigned char>(s[i]);
            // Sequence length from the lead byte; 0 marks a stray continuation byte, which cannot
            // start a character.
            int n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
            char32_t r = 0;
            bool ok = n > 0 && i + n <= s.size();
            if (ok) {
                r = n == 1 ? c : c & (0x7F >> n);
                for (int k = 1; k < n && ok; ++k) {
                    auto cc = static_cast<unsigned char>(s[i + k]);
                    ok = (cc & 0xC0) == 0x80;
                    r = (r << 6) | (cc & 0x3F);
                }
                // Smallest value that needs each length. An overlong form such as C0 AF decodes to
                // 0x2F, below 0x80, and is refused.
                static constexpr char32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
                ok = ok && (n == 1 || r >= minFor[n]) && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
            }
            if (!ok) {
                char tmp[8];
                std::snprintf(tmp, sizeof tmp, "\\x%02x", unsigned(c));
                q += tmp;
                // Only the offending byte is escaped; decoding resumes at the next one, which may
                // start a good character.
                ++i;
                continue;
            }
            AppendQuotedRune(q, r, '"');
            i += size_t(n);
        }
        q += '"';
    }
    pad(q);
}

void Printer::fmtC(uint64_t c) {
    std::string s;
    // The range test comes before the cast, since narrowing 0x100000041 to 32 bits would turn it
    // into 'A'.
    AppendRune(s, c > 0x10FFFF ? 0xFFFD : char32_t(c));
    pad(s);
}

void Printer::fmtQc(uint64_t c) {
    // Range check ahead of the narrowing cast, as in fmtC.
    char32_t r = c > 0x10FFFF ? 0xFFFD : char32_t(c);
    std::string s = "'";
    if (f.sharp && isPrint(r) && r != '\'') AppendRune(s, r);
    else AppendQuotedRune(s, r, '\'');
    s += '\'';
    pad(s);
}

void Printer::fmtUnicode(uint64_t u) {
    char tmp[32];
    int prec = f.precPresent && f.prec > 4 ? f.prec : 4;
    std::snprintf(tmp, sizeof tmp, "U+%0*llX", prec, static_cast<unsigned long long>(u));
    std::string s = tmp;
    if (f.sharp && u <= 0x10FFFF && isPrint(char32_t(u))) {
        s += " '";
        AppendRune(s, char32_t(u));
        s += '\'';
    }
    // Zero fill is switched off around pad, which would otherwise put zeros in front of "U+"; the
    // flag is restored afterwards.
    bool zero = f.zero;
    f.zero = false;
    pad(s);
    f.zero = zero;
}

void Printer::fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, bool upper) {
    const char* digits = upper ? kUpper : kLower;
    bool negative = isSigned && int64_t(u) < 0;
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64, whose
    // positive value does not fit in int64_t.
    if (negative) u = 0 - u;
    int prec = 0;
    if (f.precPresent) {
        prec = f.prec;
        // Precision 0 and value 0 print nothing but the padding.
        if (prec == 0 && u == 0) {
            bool zero = f.zero;
            f.zero = false;
            writePadding(f.wid);
            f.zero = zero;
            return;
        }
    } else if (f.zero && f.widPresent) {
        // Zero fill becomes a minimum digit count so that the zeros land after the sign: -42 at
        // width 5 gets 4 digits and prints as -0042.
        prec = f.wid;
        if (negative || f.plus || f.space) --prec;  // room for the sign
    }
    // Built right to left.
    char tmp[80];
    std::string big;
    char* end;
    char* p;
    // Base 2 needs up to 64 digits plus two prefix characters and a sign. Without width or
    // precision the sum is 69, so the stack buffer serves; larger requests go to the heap.
    size_t need = 3 + size_t(f.wid) + size_t(prec) + 66;
    if (need > sizeof tmp) {
        big.resize(need);
        p = end = big.data() + big.size();
    } else {
        p = end = tmp + sizeof tmp;
    }
    // The loop body runs before the test so that zero still yields one digit.
    do {
        *--p = digits[u % unsigned(base)];
        u /= unsigned(base);
    } while (u > 0);
    while (end - p < prec) *--p = '0';
    if (f.sharp) {
        if (base == 2) {
            *--p = 'b';
            *--p = '0';
        } else if (base == 8) {
            // A zero already in front, for instance from the precision, serves as the octal prefix
            // and is not doubled.
            if (*p != '0') *--p = '0';
        } else if (base == 16) {
            *--p = digits[16];
            *--p = '0';
        }
    }
    if (verb == 'O') {
        *--p = 'o';
        *--p = '0';
    }
    if (negative) *--p = '-';
    else if (f.plus) *--p = '+';
    else if (f.space) *--p = ' ';
    // Zero padding was done as precision above.
    bool zero = f.zero;
    f.zero = false;
    pad(std::string_view(p, size_t(end - p)));
    f.zero = zero;
}

// Builds the number with a sign in num[0] in every case, then decides at the end whether that sign
// is shown. The caller's prec is a default that an explicit precision overrides; a negative one
// with 'g' or 'G' selects the shortest digits.
void Printer::fmtFloat(double v, int size, char verb, int prec) {
    if (f.precPresent) prec = f.prec;
    std::string num;
    if (std::isnan(v)) {
        num = "+NaN";
    } else if (std::isinf(v)) {
        num = v > 0 ? "+Inf" : "-Inf";
    } else {
        num += std::signbit(v) ? '-' : '+';
        double a = std::fabs(v);
        if ((verb == 'g' || verb == 'G') && prec < 0) {
            shortestG(num, a, size, verb == 'G');
        } else {
            // The C format carries no width or sign flag, because both are handled below; a plain
            // 'f' gives "%.*f".
            char spec[8] = "%";
            size_t k = 1;
            if (f.sharp) spec[k++] = '#';
            spec[k++] = '.';
            spec[k++] = '*';
            char cv = verb == 'F' ? 'f' : verb == 'x' ? 'a' : verb == 'X' ? 'A' : verb;
            spec[k++] = cv;
            spec[k] = 0;
            int p = prec;
            if (cv == 'a' || cv == 'A') {
                // Shortest exact hex; Go writes at least two exponent digits.
                char tmp[64];
                std::snprintf(tmp, sizeof tmp, cv == 'a' ? "%a" : "%A", size == 32 ? double(float(a)) : a);
                std::string s = tmp;
                size_t pp = s.find(cv == 'a' ? 'p' : 'P');
                // Pads a one-digit exponent: a text ending in p+1 becomes p+01.
                if (pp != std::string::npos && pp + 3 == s.size()) s.insert(pp + 2, "0");
                num += s;
            } else {
                // The first call only measures. A fixed buffer would not do, since 1e300 with 'f'
                // has 301 digits before the point.
                int n = std::snprintf(nullptr, 0, spec, p, a);
                std::string s(size_t(n), '\0');
                std::snprintf(s.data(), size_t(n) + 1, spec, p, a);
                num += s;
            }
        }
    }
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
        // Infinities and NaN are not padded with zeros.
        bool zero = f.zero;
        f.zero = false;
        std::string_view s = num;
        // NaN loses its sign unless '+' or ' ' was given, while infinities keep theirs.
        if (num[1] == 'N' && !f.space && !f.plus) s.remove_prefix(1);
        pad(s);
        f.zero = zero;
        return;
    }
    if (f.plus || num[0] != '+') {
        // The sign goes before the leading zeros.
        if (f.zero && !f.minus && f.widPresent && f.wid > int(num.size())) {
            // For -3.5 with %08.3f, num is "-3.500", six characters: the sign goes out first, then
            // two zeros, then the rest, giving -003.500.
            buf += num[0];
            writePadding(f.wid - int(num.size()));
            buf.append(num, 1);
            return;
        }
        pad(num);
        return;
    }
    // An unrequested plus is dropped here, and with no sign left pad may fill with zeros directly.
    pad(std::string_view(num).substr(1));
}

}  // namespace fmtUtil::detail
