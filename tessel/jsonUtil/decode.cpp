// Request bodies: RapidJSON's SAX reader building any-values, with a depth bound.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "tessel/jsonUtil/jsonUtil.h"
#include "tessel/jsonUtil/utf8.h"

namespace jsonUtil {
namespace {

using anyUtil::Any;

class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
public:
    // Set when the handler stopped the parse; the reader only reports "terminated".
    std::string error;
    bool outOfRange = false;  // the error is a number beyond the double's range
    Any root;
    bool haveRoot = false;

    bool Null() { return Put(Any()); }
    bool Bool(bool b) { return Put(Any(b)); }
    bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
        std::string text(str, len);
        errno = 0;
        char* end = nullptr;
        double d = std::strtod(text.c_str(), &end);
        // Underflow reads as zero or a subnormal; only overflow is an error.
        if (errno == ERANGE && std::isinf(d)) {
            error = "json: cannot unmarshal number " + text + " into Go value of type float64";
            outOfRange = true;
            return false;
        }
        return Put(Any(d));
    }
    bool String(const char* str, rapidjson::SizeType len, bool) {
        std::string_view s(str, len);
        for (size_t i = 0; i < s.size();) {
            size_t n = ValidRuneLen(s, i);
            if (n == 0) return Put(Any(ReplaceInvalidUtf8(s)));
            i += n;
        }
        return Put(Any(s));
    }
    bool Key(const char* str, rapidjson::SizeType len, bool) {
        stack_.back().key = ReplaceInvalidUtf8(std::string_view(str, len));
        return true;
    }
    bool StartObject() { return Open(true); }
    bool StartArray() { return Open(false); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

private:
    struct Frame {
        bool isMap;
        anyUtil::List list;
        anyUtil::Map map;
        std::string key;
    };
    std::vector<Frame> stack_;

    bool Open(bool isMap) {
        if (stack_.size() >= size_t(kMaxDepth)) {
            error = "json: exceeded max depth";
            return false;
        }
        stack_.push_back(Frame{isMap, {}, {}, {}});
        return true;
    }
    bool Close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        return Put(f.isMap ? Any(std::move(f.map)) : Any(std::move(f.list)));
    }
    bool Put(Any v) {
        if (stack_.empty()) {
            root = std::move(v);
            haveRoot = true;
        } else if (stack_.back().isMap) {
            // Like Go, a repeated key keeps the last value.
            stack_.back().map.insert_or_assign(std::move(stack_.back().key), std::move(v));
        } else {
            stack_.back().list.push_back(std::move(v));
        }
        return true;
    }
};

const char* GoKindName(const Any& v) {
    if (v.IsMap()) return "object";
    if (v.IsString()) return "string";
    if (v.IsBool()) return "bool";
    return "number";
}

// Go's quoteChar: the byte read as a code point, in strconv.Quote's escapes, in single quotes.
std::string QuoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    switch (c) {
        case '\a': s = "\\a"; break;
        case '\b': s = "\\b"; break;
        case '\f': s = "\\f"; break;
        case '\n': s = "\\n"; break;
        case '\r': s = "\\r"; break;
        case '\t': s = "\\t"; break;
        case '\v': s = "\\v"; break;
        case '\\': s = "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                s = std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
            } else if (c < 0x80) {
                s = std::string(1, char(c));
            } else if (c < 0xa1 || c == 0xad) {  // C1 controls, no-break space, soft hyphen
                s = std::string("\\u00") + kHex[c >> 4] + kHex[c & 15];
            } else {
                s = std::string(1, char(0xc0 | c >> 6)) + char(0x80 | (c & 0x3f));
            }
    }
    return "'" + s + "'";
}

// A hexadecimal digit's value, -1 for any other character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool IsHex(char c) { return HexDigit(c) >= 0; }

// The reader's error, in the words of Go's scanner: the byte at which the scan fails and what
// the scanner was looking at there.
std::string SyntaxError(std::string_view data, const rapidjson::ParseResult& r) {
    constexpr std::string_view kEnd = "unexpected end of JSON input";
    size_t off = r.Offset();
    // The reader also calls a body empty when it starts with a NUL byte, which Go names.
    if (off >= data.size()) return std::string(kEnd);
    if (r.Code() == rapidjson::kParseErrorNumberTooBig) {
        size_t end = data.find_first_not_of("0123456789+-.eE", off);
        return "json: cannot unmarshal number " + std::string(data.substr(off, end - off)) +
               " into Go value of type float64";
    }
    std::string_view what;
    std::string literal;
    switch (r.Code()) {
        case rapidjson::kParseErrorDocumentRootNotSingular: what = "after top-level value"; break;
        case rapidjson::kParseErrorObjectMissName: what = "looking for beginning of object key string"; break;
        case rapidjson::kParseErrorObjectMissColon: what = "after object key"; break;
        case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: what = "after object key:value pair"; break;
        case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: what = "after array element"; break;
        case rapidjson::kParseErrorNumberMissFraction: what = "after decimal point in numeric literal"; break;
        case rapidjson::kParseErrorNumberMissExponent: what = "in exponent of numeric literal"; break;
        case rapidjson::kParseErrorStringMissQuotationMark: what = "in string literal"; break;  // a NUL byte
        case rapidjson::kParseErrorStringEscapeInvalid:
            // The reader points at the backslash of a bad escape, or at a control character.
            if (data[off] == '\\') {
                if (++off >= data.size()) return std::string(kEnd);
                what = "in string escape code";
            } else {
                what = "in string literal";
            }
            break;
        case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
            // The reader points at the escape (the first of a pair); Go names the first non-hex digit.
            for (;;) {
                size_t k = off + 2;
                while (k < off + 6 && k < data.size() && IsHex(data[k])) ++k;
                bool whole = k == off + 6;
                off = k;
                // Four good digits: the bad one is in the second escape of a pair.
                if (!whole || off + 1 >= data.size() || data[off] != '\\' || data[off + 1] != 'u') break;
            }
            if (off >= data.size()) return std::string(kEnd);
            what = "in \\u hexadecimal character escape";
            break;
        case rapidjson::kParseErrorValueInvalid: {
            size_t start = off;
            while (start > 0 && data[start - 1] >= 'a' && data[start - 1] <= 'z') --start;
            literal = data[start] == 't' ? "true" : data[start] == 'f' ? "false" : "null";
            if (start < off && off - start < literal.size()) {
                literal = "in literal " + literal + " (expecting " + QuoteChar(literal[off - start]) + ")";
                what = literal;
            } else if (off > 0 && data[off - 1] == '-') {
                what = "in numeric literal";
            } else {
                what = "looking for beginning of value";
            }
            break;
        }
        default: what = "looking for beginning of value";
    }
    return "invalid character " + QuoteChar(data[off]) + " " + std::string(what);
}

int Hex4(std::string_view s, size_t i) {
    if (i + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        int d = HexDigit(s[k]);
        if (d < 0) return -1;
        v = v << 4 | d;
    }
    return v;
}

// A \u escape of a surrogate that is not half of a valid pair is valid JSON and reads as
// U+FFFD (as Go reads it); the reader rejects or mis-encodes it, so such escapes are rewritten
// to \ufffd first. Same length: error offsets still point into the body as sent.
std::string_view ReplaceLoneSurrogates(std::string_view data, std::string& buf) {
    for (size_t i = data.find('\\'); i != std::string_view::npos && i + 1 < data.size();
         i = data.find('\\', i)) {
        if (data[i + 1] != 'u') { i += 2; continue; }
        int cp = Hex4(data, i + 2);
        if (cp < 0xD800 || cp > 0xDFFF) { i += 2; continue; }
        if (cp <= 0xDBFF && i + 7 < data.size() && data[i + 6] == '\\' && data[i + 7] == 'u') {
            int lo = Hex4(data, i + 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) { i += 12; continue; }
        }
        if (buf.empty()) buf.assign(data);
        buf.replace(i + 2, 4, "fffd");
        data = buf;
        i += 6;
    }
    return data;
}

// The end of the JSON number that starts at i, or i when the text there is not a whole number.
size_t NumberEnd(std::string_view s, size_t i) {
    auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    size_t j = i + (s[i] == '-');
    if (!digit(j)) return i;
    if (s[j] == '0') ++j;
    else while (digit(j)) ++j;
    if (j < s.size() && s[j] == '.') {
        if (!digit(++j)) return i;
        while (digit(j)) ++j;
    }
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        ++j;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (!digit(j)) return i;
        while (digit(j)) ++j;
    }
    return j;
}

// Go checks the whole text before it converts a number, so a number beyond the double's range
// is reported only when the text is otherwise a valid array, and a zero with a large exponent
// ("0e400") is just 0; the reader stops at both. Such numbers, where a value may start, are
// rewritten to a zero padded with spaces to the same length, so error offsets still point into
// the body as sent. Invalid for the first number out of range.
errorUtil::Error RewriteBigNumbers(std::string& s) {
    errorUtil::Error firstError;
    std::vector<char> open;  // '[' or '{' of each enclosing container
    bool valuePos = true;
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') { ++i; continue; }
        if (c == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i)
                if (s[i] == '\\') ++i;
            ++i;
            valuePos = false;
            continue;
        }
        if (valuePos && (c == '-' || (c >= '0' && c <= '9'))) {
            size_t end = NumberEnd(s, i);
            if (end > i) {
                std::string text = s.substr(i, end - i);
                double d = std::strtod(text.c_str(), nullptr);
                bool big = std::isinf(d);
                if (big && !firstError)
                    firstError = errorUtil::Error::Invalid("json: cannot unmarshal number " + text +
                                                           " into Go value of type float64");
                if (big || (d == 0 && text.find_first_of("eE") != std::string::npos)) {
                    std::string zero = std::signbit(d) && !big ? "-0" : "0";
                    s.replace(i, end - i, zero + std::string(end - i - zero.size(), ' '));
                }
            }
            i = std::max(end, i + 1);
            valuePos = false;
            continue;
        }
        valuePos = false;
        if (c == '[') { open.push_back(c); valuePos = true; }
        else if (c == '{') open.push_back(c);
        else if ((c == ']' || c == '}') && !open.empty()) open.pop_back();
        else if (c == ':') valuePos = true;
        else if (c == ',') valuePos = !open.empty() && open.back() == '[';
        ++i;
    }
    return firstError;
}

rapidjson::ParseResult Parse(std::string_view data, Builder& b, size_t& consumed) {
    rapidjson::Reader reader;
    rapidjson::MemoryStream ms(data.data(), data.size());
    constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    rapidjson::ParseResult r = reader.Parse<flags>(ms, b);
    consumed = ms.Tell();
    return r;
}

}  // namespace

errorUtil::Error DecodeArray(std::string_view data, anyUtil::List& out) {
    out.clear();
    std::string rewritten;
    data = ReplaceLoneSurrogates(data, rewritten);
    Builder b;
    size_t consumed = 0;
    rapidjson::ParseResult r = Parse(data, b, consumed);
    errorUtil::Error rangeError;
    if (b.outOfRange || r.Code() == rapidjson::kParseErrorNumberTooBig) {
        if (data.data() != rewritten.data()) rewritten.assign(data);
        rangeError = RewriteBigNumbers(rewritten);
        data = rewritten;
        b = Builder();
        r = Parse(data, b, consumed);
    }
    if (r.IsError()) {
        if (!b.error.empty()) return errorUtil::Error::Invalid(b.error);
        return errorUtil::Error::Invalid(SyntaxError(data, r));
    }
    // The reader takes a NUL byte for the end of input: whatever follows it is trailing text.
    if (consumed < data.size()) return errorUtil::Error::Invalid("invalid character '\\x00' after top-level value");
    if (b.root.IsNull()) return {};
    if (!b.root.IsList())
        return errorUtil::Error::Invalid(std::string("json: cannot unmarshal ") + GoKindName(b.root) +
                                         " into Go value of type []interface {}");
    if (rangeError) return rangeError;
    out = b.root.AsList();
    return {};
}

}  // namespace jsonUtil
