// The format loop: flags, argument index, width, precision, verb (Go's doPrintf).
#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/fmtUtil/printer.h"

namespace fmtUtil {
namespace detail {
namespace {

// Decodes one UTF-8 rune at s[i]; invalid bytes give U+FFFD and advance by one.
char32_t decodeRune(std::string_view s, size_t i, size_t& size) {
    auto c = static_cast<unsigned char>(s[i]);
    size = 1;
    if (c < 0x80) return c;
    // The lead byte gives the length; 0 marks a continuation byte (0x80 to 0xBF) with no lead
    // before it. The check of i + n keeps the loop below inside s.
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0xFFFD;
    // Keeps the payload bits of the lead byte. E2 82 AC has n = 3: E2 & 0F is 2, then 2 << 6 | 02
    // is 0x82, then 0x82 << 6 | 2C is 0x20AC.
    char32_t r = c & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0xFFFD;
        r = (r << 6) | (cc & 0x3F);
    }
    // The smallest value that needs n bytes. C0 80 decodes to 0, which is below 0x80, and is
    // refused as overlong.
    static constexpr char32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < minFor[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    // Set only on success, so each refusal above leaves size at 1 and the caller resumes at the
    // very next byte.
    size = n;
    return r;
}

// Go's parsenum: digits at s[i..end), capped against overflow.
bool parseNum(std::string_view s, size_t& i, int& num) {
    bool found = false;
    num = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Tested before the multiplication, so num never exceeds 10000009 and cannot overflow an
        // int.
        if (num > 1000000) { i = s.size(); return false; }  // absurd number: ends the format
        num = num * 10 + (s[i] - '0');
        found = true;
        ++i;
    }
    return found;
}

// Reads a width or precision for '*'. On false, out is 0, whether the argument is no integer or
// lies outside -1000000 to 1000000.
bool intFromArg(const anyUtil::Any& a, int& out) {
    out = 0;
    int64_t v;
    if (a.IsSigned()) v = a.AsInt();
    else if (a.IsUnsigned()) {
        // Must come before the cast, which would turn a larger value into a negative number.
        if (a.AsUint() > uint64_t(INT64_MAX)) return false;
        v = int64_t(a.AsUint());
    } else return false;
    if (v > 1000000 || v < -1000000) return false;
    out = int(v);
    return true;
}

}  // namespace

// Copies literal text up to each '%', then reads one directive in fixed order: flags, index,
// width, precision, index, verb. argNum lives across directives, so after "%[2]d" a plain "%d"
// takes argument 3. Mistakes in the format become text in the output; nothing is thrown or
// returned for them.
void Printer::doPrintf(std::string_view format, std::span<const anyUtil::Any> a) {
    const size_t end = format.size();
    size_t argNum = 0;
    bool reordered = false;
    for (size_t i = 0; i < end;) {
        bool goodArgNum = true;
        size_t lasti = i;
        while (i < end && format[i] != '%') ++i;
        if (i > lasti) buf.append(format.substr(lasti, i - lasti));
        if (i >= end) break;
        ++i;  // skip '%'
        f = Flags{};
        for (; i < end; ++i) {
            char c = format[i];
            if (c == '#') f.sharp = true;
            else if (c == '0') f.zero = !f.minus;  // zero padding only to the left
            else if (c == '+') f.plus = true;
            else if (c == '-') { f.minus = true; f.zero = false; }
            else if (c == ' ') f.space = true;
            else break;
        }
        // [n] selects the argument; after it, reports of extra arguments stop making sense.
        bool afterIndex = false;
        // Runs at up to three places, because width, precision and value may each name their own
        // argument: "%[3]*.[2]*[1]f" takes the width from argument 3, the precision from 2 and the
        // value from 1.
        auto argNumber = [&] {
            if (i >= end || format[i] != '[') return;
            reordered = true;
            size_t j = i + 1;
            while (j < end && format[j] != ']') ++j;
            if (j >= end || j - i < 2) { goodArgNum = false; i += 1; return; }
            std::string_view inner = format.substr(i + 1, j - i - 1);
            size_t k = 0;
            int n = 0;
            // The digits must fill the brackets, so "[2x]" is refused.
            bool ok = parseNum(inner, k, n) && k == inner.size();
            i = j + 1;
            afterIndex = ok;
            // Indexes count from 1. One out of range leaves argNum where it was and marks the
            // directive bad.
            if (ok && n >= 1 && size_t(n) <= a.size()) argNum = size_t(n - 1);
            else goodArgNum = false;
        };
        argNumber();
        if (i < end && format[i] == '*') {
            ++i;
            bool ok = argNum < a.size() && intFromArg(a[argNum], f.wid);
            // The argument is used up even when it is no valid width, so the verb still gets the
            // one after it.
            if (argNum < a.size()) ++argNum;
            f.widPresent = ok;
            if (!ok) buf += "%!(BADWIDTH)";
            // A negative width means left-justified: -5 becomes width 5 with minus set, and zero
            // padding is dropped as for the '-' flag.
            if (f.wid < 0) { f.wid = -f.wid; f.minus = true; f.zero = false; }
            // The index belonged to the '*', so the verb may still have its own.
            afterIndex = false;
        } else {
            f.widPresent = parseNum(format, i, f.wid);
            if (afterIndex && f.widPresent) goodArgNum = false;  // "%[3]2d"
        }
        if (i + 1 < end && format[i] == '.') {
            ++i;
            if (afterIndex) goodArgNum = false;  // "%[3].2d"
            argNumber();
            if (i < end && format[i] == '*') {
                ++i;
                bool ok = argNum < a.size() && intFromArg(a[argNum], f.prec);
                if (argNum < a.size()) ++argNum;
                f.precPresent = ok;
                // Unlike a width, a negative precision has no meaning and is reported as bad.
                if (f.prec < 0) { f.prec = 0; ok = false; }
                f.precPresent = ok;
                if (!ok) buf += "%!(BADPREC)";
                afterIndex = false;
            } else {
                f.precPresent = parseNum(format, i, f.prec);
                // A point with no digits means precision 0, not the verb's default.
                if (!f.precPresent) { f.prec = 0; f.precPresent = true; }
            }
        }
        if (!afterIndex) argNumber();
        // Only the loop ends here; arguments left over are still reported below.
        if (i >= end) { buf += "%!(NOVERB)"; break; }
        size_t size;
        char32_t verb = decodeRune(format, i, size);
        i += size;
        // Tested before the argument checks, so "%%" works when no argument is left.
        if (verb == '%') {
            buf += '%';  // absorbs no argument, ignores width and precision
        } else if (!goodArgNum) {
            buf += "%!";
            AppendRune(buf, verb);
            buf += "(BADINDEX)";
        } else if (argNum >= a.size()) {
            buf += "%!";
            AppendRune(buf, verb);
            buf += "(MISSING)";
        } else {
            if (verb == 'v') {
                // Primitives read sharp and plus directly, so for %v both are moved out of their
                // sight and keep only their %v meaning.
                f.sharpV = f.sharp;
                f.sharp = false;
                f.plusV = f.plus;
                f.plus = false;
            }
            printArg(a[argNum], verb);
            ++argNum;
        }
    }
    if (!reordered && argNum < a.size()) {
        // Drops the last directive's width and flags, which would otherwise shape this report.
        f = Flags{};
        buf += "%!(EXTRA ";
        for (size_t k = argNum; k < a.size(); ++k) {
            if (k > argNum) buf += ", ";
            if (a[k].IsNull()) {
                buf += "<nil>";
            } else {
                buf += TypeString(a[k]);
                buf += '=';
                printArg(a[k], 'v');
            }
        }
        buf += ')';
    }
}

}  // namespace detail

void AppendSprintf(std::string& out, std::string_view format, const Args& args) {
    AppendSprintfN(out, format, args.data(), args.size());
}

// format must not view into out, since appending may move out's storage while format is still
// being read.
void AppendSprintfN(std::string& out, std::string_view format, const anyUtil::Any* args, size_t n) {
    detail::Printer p(out);
    p.doPrintf(format, std::span<const anyUtil::Any>(args, n));
}

std::string Sprintf(std::string_view format, const Args& args) {
    std::string out;
    // The 16 bytes per argument are only a guess that saves reallocations; out grows past it when
    // needed.
    out.reserve(format.size() + 16 * args.size());
    AppendSprintf(out, format, args);
    return out;
}

// Gives what "%v" gives, as a new Printer starts with all flags off.
std::string Sprint(const anyUtil::Any& value) {
    std::string out;
    detail::Printer p(out);
    p.printArg(value, 'v');
    return out;
}

std::string TypeString(const anyUtil::Any& value) {
    if (value.IsRecord()) return "*" + value.AsRecord()->TypeName();
    return anyUtil::KindName(value.kind());
}

}  // namespace fmtUtil
