// Request bodies: RapidJSON's SAX reader building any-values, with a depth bound.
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

std::string SyntaxError(std::string_view data, const rapidjson::ParseResult& r) {
    size_t off = r.Offset();
    if (r.Code() == rapidjson::kParseErrorDocumentEmpty || off >= data.size())
        return "unexpected end of JSON input";
    if (r.Code() == rapidjson::kParseErrorNumberTooBig) {
        size_t end = data.find_first_not_of("0123456789+-.eE", off);
        return "json: cannot unmarshal number " + std::string(data.substr(off, end - off)) +
               " into Go value of type float64";
    }
    std::string ch(1, data[off]);
    if (r.Code() == rapidjson::kParseErrorDocumentRootNotSingular)
        return "invalid character '" + ch + "' after top-level value";
    return "invalid character '" + ch + "' at offset " + std::to_string(off) + ": " +
           rapidjson::GetParseError_En(r.Code());
}

int Hex4(std::string_view s, size_t i) {
    if (i + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        char c = s[k];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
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

}  // namespace

std::string DecodeArray(std::string_view data, anyUtil::List& out) {
    out.clear();
    std::string rewritten;
    data = ReplaceLoneSurrogates(data, rewritten);
    Builder b;
    rapidjson::Reader reader;
    rapidjson::MemoryStream ms(data.data(), data.size());
    constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    rapidjson::ParseResult r = reader.Parse<flags>(ms, b);
    if (r.IsError()) {
        if (!b.error.empty()) return b.error;
        return SyntaxError(data, r);
    }
    // The reader takes a NUL byte for the end of input: whatever follows it is trailing text.
    if (ms.Tell() < data.size()) return "invalid character '\\x00' after top-level value";
    if (b.root.IsNull()) return "";
    if (!b.root.IsList())
        return std::string("json: cannot unmarshal ") + GoKindName(b.root) +
               " into Go value of type []interface {}";
    out = b.root.AsList();
    return "";
}

}  // namespace jsonUtil
