/*
 * Pins the exact bytes the encoder writes and the values and error texts the decoder gives. The
 * encoding tests go through Enc, or call AppendFloat and AppendString directly where one form is
 * at stake. The decoding tests hand text to DecodeArray and look at the resulting list, or at the
 * message when the text is refused. Most are tables of input and expected result, so a new case is
 * usually one more row. Messages are compared whole, which makes their wording part of what
 * callers can rely on.
 */
#include "tessel/jsonUtil/jsonUtil.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using anyUtil::Any;

// Encodes v and expects success, which shows as an empty error text. A failure is recorded without
// ending the test, and the partial output is still returned.
std::string Enc(const Any& v) {
    std::string out;
    EXPECT_EQ(jsonUtil::Append(out, v).Text(), "");
    return out;
}

TEST(JsonEncode, FloatForms) {
    struct Case { double v; int bits; const char* want; };
    // The rows sit around the switch of notation: 1e-6 and 1e20 stay plain, 1e-7 and 1e21 take an
    // exponent. 16777217.0f needs 25 significant bits where a float has 24, so it is already
    // 16777216 before the call; 12345678901234567 likewise lands on the nearest double.
    const Case cases[] = {
        {0, 64, "0"}, {-0.0, 64, "-0"}, {1, 64, "1"}, {3.9, 64, "3.9"}, {0.1 + 0.2, 64, "0.30000000000000004"},
        {1e-6, 64, "0.000001"}, {1e-7, 64, "1e-7"}, {1.5e-7, 64, "1.5e-7"}, {123456789e-15, 64, "1.23456789e-7"},
        {1e20, 64, "100000000000000000000"}, {1e21, 64, "1e+21"}, {-1e21, 64, "-1e+21"}, {1.2345e300, 64, "1.2345e+300"},
        {12345678901234567.0, 64, "12345678901234568"}, {5e-324, 64, "5e-324"},
        {3.14f, 32, "3.14"}, {1e-7f, 32, "1e-7"}, {16777217.0f, 32, "16777216"},
    };
    for (const auto& c : cases) {
        std::string out;
        jsonUtil::AppendFloat(out, c.v, c.bits);
        EXPECT_EQ(out, c.want) << c.v;
    }
}

TEST(JsonEncode, StringEscapes) {
    // in is a std::string, not a char pointer, so that a row can hold a NUL byte by giving its
    // length.
    struct Case { std::string in; std::string want; };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"<a>&", R"("\u003ca\u003e\u0026")"},
        {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
        {"管理员", "\"管理员\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                   // a real U+FFFD stays as bytes
        {"a\xffz", R"("a\ufffdz")"},                            // stray byte
        {"\xE7\xAE", R"("\ufffd\ufffd")"},                      // truncated sequence: one per byte
        {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        std::string out;
        jsonUtil::AppendString(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

// A record whose fields are deliberately out of alphabetical order, with a null among them, to
// tell record order from map order.
struct Rec : anyUtil::Record {
    std::string TypeName() const override { return "Rec"; }
    std::vector<std::pair<std::string, Any>> Fields() const override {
        return {{"z", Any(1)}, {"a", Any("x")}, {"n", Any()}};
    }
};

TEST(JsonEncode, Values) {
    EXPECT_EQ(Enc(Any()), "null");
    EXPECT_EQ(Enc(Any(true)), "true");
    EXPECT_EQ(Enc(Any::Signed(Any::Kind::Int8, -5)), "-5");
    // All 64 bits set: through the signed branch this would print as -1.
    EXPECT_EQ(Enc(Any(uint64_t(18446744073709551615ull))), "18446744073709551615");
    EXPECT_EQ(Enc(Any(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
    // The value passes through a double on its way; only the narrowing back to float in
    // AppendFloat gives 0.1.
    EXPECT_EQ(Enc(Any::Float32(0.1f)), "0.1");
    // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61).
    EXPECT_EQ(Enc(Any(anyUtil::Map{{"b", Any(1)}, {"a", Any("<")}, {"B", Any(2.5)}})), R"({"B":2.5,"a":"\u003c","b":1})");
    EXPECT_EQ(Enc(Any(anyUtil::List{Any(1), Any("x"), Any(anyUtil::List{})})), R"([1,"x",[]])");
    // Same object writer as for the map, but z stays in front of a.
    EXPECT_EQ(Enc(Any(std::make_shared<Rec>())), R"({"z":1,"a":"x","n":null})");
    // Two bytes leave one padding sign; the four bytes of the next check leave a single byte over
    // and take two.
    EXPECT_EQ(Enc(Any::Bytes("AB")), R"("QUI=")");
    EXPECT_EQ(Enc(Any::Bytes("ABCD")), R"("QUJDRA==")");
}

// The bad float sits inside a map, so the error has to travel up through the object writer to be
// seen here.
TEST(JsonEncode, NonFiniteFails) {
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        std::string out;
        EXPECT_NE(jsonUtil::Append(out, Any(anyUtil::Map{{"v", Any(d)}})).Text(), "") << d;
    }
    std::string out;
    // The plus sign is Go's spelling of positive infinity.
    EXPECT_EQ(jsonUtil::Append(out, Any(std::numeric_limits<double>::infinity())).Text(), "json: unsupported value: +Inf");
}

TEST(JsonDecode, Accepts) {
    anyUtil::List l;
    ASSERT_EQ(jsonUtil::DecodeArray(R"( [1, -2.5, "a\u003c\n", true, null, [ ], {"k": [1e2], "k": 3}] )", l).Text(), "");
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[0].kind(), Any::Kind::Float64);
    EXPECT_EQ(l[0].AsDouble(), 1);
    EXPECT_EQ(l[1].AsDouble(), -2.5);
    EXPECT_EQ(l[2].AsString(), "a<\n");
    EXPECT_TRUE(l[3].AsBool());
    EXPECT_TRUE(l[4].IsNull());
    EXPECT_TRUE(l[5].AsList().empty());
    EXPECT_EQ(l[6].AsMap().at("k").AsDouble(), 3);  // last duplicate wins

    // l still holds the seven elements from above, so this also shows that decoding replaces the
    // old content.
    ASSERT_EQ(jsonUtil::DecodeArray("null", l).Text(), "");
    EXPECT_TRUE(l.empty());
    // The three elements are a number with more digits than a double holds, one too small for a
    // double, which becomes 0 without an error, and a string with an invalid byte, which becomes
    // U+FFFD.
    ASSERT_EQ(jsonUtil::DecodeArray("[12345678901234567, 1e-400, \"\xff\"]", l).Text(), "");
    EXPECT_EQ(l[0].AsDouble(), 12345678901234568.0);
    EXPECT_EQ(l[1].AsDouble(), 0);
    EXPECT_EQ(l[2].AsString(), "\xEF\xBF\xBD");

    // A zero stays zero whatever its exponent.
    ASSERT_EQ(jsonUtil::DecodeArray("[0e400, \"1e400\", -0.0E+999]", l).Text(), "");
    EXPECT_EQ(l[0].AsDouble(), 0);
    // Inside a string the same characters are plain text, so the range of a float64 does not
    // matter.
    EXPECT_EQ(l[1].AsString(), "1e400");
    // -0.0 equals 0 in a comparison; only the sign bit tells them apart.
    EXPECT_TRUE(std::signbit(l[2].AsDouble()));
}

TEST(JsonDecode, SurrogateEscapes) {
    // A surrogate escape that is not half of a pair reads as one U+FFFD; the next escape stands alone.
    struct Case { const char* in; const char* want; };
    // The first row is a true pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The raw literals
    // leave the backslashes for the decoder. "A" is a separate literal because the escape \xBD
    // would otherwise take it as another hex digit.
    const Case cases[] = {
        {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
        {R"(["\ud800"])", "\xEF\xBF\xBD"},
        {R"(["\uDC00x"])", "\xEF\xBF\xBDx"},
        {R"(["\ud800\u0041"])", "\xEF\xBF\xBD" "A"},
        {R"(["\ud800\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, then plain text
    };
    for (const auto& c : cases) {
        anyUtil::List l;
        ASSERT_EQ(jsonUtil::DecodeArray(c.in, l).Text(), "") << c.in;
        EXPECT_EQ(l.at(0).AsString(), c.want) << c.in;
    }
}

TEST(JsonDecode, Rejects) {
    struct Case { std::string in; std::string want; };
    const Case cases[] = {
        {"", "unexpected end of JSON input"},
        {"  ", "unexpected end of JSON input"},
        {"[1,", "unexpected end of JSON input"},
        {"{\"a\":1}", "json: cannot unmarshal object into Go value of type []interface {}"},
        {"\"x\"", "json: cannot unmarshal string into Go value of type []interface {}"},
        {"5", "json: cannot unmarshal number into Go value of type []interface {}"},
        {"[] x", "invalid character 'x' after top-level value"},
        {"[][]", "invalid character '[' after top-level value"},
        {std::string("[]\0x", 4), "invalid character '\\x00' after top-level value"},
        {"[1e400]", "json: cannot unmarshal number 1e400 into Go value of type float64"},
        // Out of range counts only once the whole text is a valid array; the first one is named.
        {"[1, 2e308, {\"a\":[1e400]}]", "json: cannot unmarshal number 2e308 into Go value of type float64"},
        {"[1e400", "unexpected end of JSON input"},
        {"[1e400] x", "invalid character 'x' after top-level value"},
        {"[1e400e5]", "invalid character 'e' after array element"},
        {"{\"a\":1,1e400:2}", "invalid character '1' looking for beginning of object key string"},
        {"{\"a\":1e400}", "json: cannot unmarshal object into Go value of type []interface {}"},
        {"1e400", "json: cannot unmarshal number into Go value of type []interface {}"},
        // Syntax errors in the words of Go's scanner.
        {"[NaN]", "invalid character 'N' looking for beginning of value"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"['a']", "invalid character '\\'' looking for beginning of value"},
        {"[\"a\tb\"]", "invalid character '\\t' in string literal"},
        {"[01]", "invalid character '1' after array element"},
        {"[1] // c", "invalid character '/' after top-level value"},
        {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
        {"[nx]", "invalid character 'x' in literal null (expecting 'u')"},
        {"[-]", "invalid character ']' in numeric literal"},
        {"[1.x]", "invalid character 'x' after decimal point in numeric literal"},
        {"[1e+]", "invalid character ']' in exponent of numeric literal"},
        {"[\"\\q\"]", "invalid character 'q' in string escape code"},
        {"[\"\\u12x4\"]", "invalid character 'x' in \\u hexadecimal character escape"},
        {"[\"\\ud800\\u12\"]", "invalid character '\"' in \\u hexadecimal character escape"},
        {std::string("[\"a\0\"]", 6), "invalid character '\\x00' in string literal"},
        {std::string(" \0[]", 4), "invalid character '\\x00' looking for beginning of value"},
        {"{\"a\" 1}", "invalid character '1' after object key"},
        {"{\"a\":1 x}", "invalid character 'x' after object key:value pair"},
        {"[{\"a\":1,}]", "invalid character '}' looking for beginning of object key string"},
        {"[\xff]", "invalid character '\xc3\xbf' looking for beginning of value"},
        {"[\x85]", "invalid character '\\u0085' looking for beginning of value"},
    };
    for (const auto& c : cases) {
        // Starts with one element, so the emptiness check at the end proves that a failed decode
        // clears the list.
        anyUtil::List l{Any(1)};
        std::string err = jsonUtil::DecodeArray(c.in, l).Text();
        EXPECT_FALSE(err.empty()) << c.in;
        // A row with an empty want only asks for some error, whatever its text.
        if (!c.want.empty()) {
            EXPECT_EQ(err, c.want) << c.in;
        }
        EXPECT_TRUE(l.empty());
    }
}

TEST(JsonDecode, DepthBound) {
    // Builds depth opening brackets followed by as many closing ones, a valid document of exactly
    // that nesting.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    anyUtil::List l;
    EXPECT_EQ(jsonUtil::DecodeArray(nested(jsonUtil::kMaxDepth), l).Text(), "");
    // One level past the limit, so the two checks together fix the bound exactly.
    EXPECT_EQ(jsonUtil::DecodeArray(nested(jsonUtil::kMaxDepth + 1), l).Text(), "json: exceeded max depth");
    // Far deeper than any stack would take.
    EXPECT_EQ(jsonUtil::DecodeArray(std::string(1 << 20, '['), l).Text(), "json: exceeded max depth");
}

}  // namespace
