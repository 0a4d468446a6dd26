/*
 * Pins down the text expected from Sprintf, Sprint, TypeString and Format, following Go's fmt
 * conventions. Most checks are table rows of format, arguments and wanted text that runCases
 * passes to Sprintf. The tables are split by concern: plain verbs, then flags with width and
 * precision, then the %v forms, then the texts for wrong verbs or arguments. Point stands in for a
 * user-defined record where a nested or named type is needed.
 */
#include "tessel/fmtUtil/fmtUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using anyUtil::Any;
using fmtUtil::Args;
using K = Any::Kind;

// Fields gives the names and values in print order: %v is expected to show only the values, %+v
// the names too. TypeName has no star; the expected "*Point" shows that the formatter adds it for
// a record held by pointer.
struct Point : anyUtil::Record {
    int64_t x;
    std::string name;
    Point(int64_t x, std::string n) : x(x), name(std::move(n)) {}
    std::string TypeName() const override { return "Point"; }
    std::vector<std::pair<std::string, Any>> Fields() const override {
        return {{"X", Any::Signed(K::Int, x)}, {"Name", Any(name)}};
    }
};

struct Case {
    const char* format;
    Args args;
    const char* want;
};

// A mismatch is reported at this one EXPECT whichever row caused it, so the format is added to the
// message to identify the row.
void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(fmtUtil::Sprintf(c.format, c.args), c.want) << "format: " << c.format;
}

// Negative hex is expected as a sign and magnitude (-255 gives "-ff"), not as two's complement.
// The largest uint64 and the smallest int64 guard the ends of the integer range, where a detour
// through the other signedness would change the value.
TEST(Sprintf, BasicVerbs) {
    runCases({
        {"x=%d", {5}, "x=5"},
        {"%s and %v", {"abc", true}, "abc and true"},
        {"100%%", {}, "100%"},
        {"%x %X", {255, 255}, "ff FF"},
        {"%x", {-255}, "-ff"},
        {"%#x %#o %#b", {255, 8, 5}, "0xff 010 0b101"},
        {"%x %X", {"hi", Any::Bytes("\x01\xab")}, "6869 01AB"},
        {"% x", {"abc"}, "61 62 63"},
        {"%t", {false}, "false"},
        {"%c%c", {65, 0x4E2D}, "A中"},
        {"%q", {"a\"b\n"}, "\"a\\\"b\\n\""},
        {"%U", {0x1F600}, "U+1F600"},
        {"%T %T %T", {1, "s", nullptr}, "int string <nil>"},
        {"%d", {Any::Unsigned(K::Uint64, 18446744073709551615ull)}, "18446744073709551615"},
        {"%d", {Any::Signed(K::Int64, std::numeric_limits<int64_t>::min())}, "-9223372036854775808"},
        {"中文%s", {"值"}, "中文值"},
    });
}

// Width and precision of text count characters, not bytes: "中" is three bytes but gets two spaces
// at width 3. A '*' takes its number from the arguments ahead of the value, and [n] picks an
// argument counting from 1. 2.25 is exactly halfway between two results, so one decimal rounds to
// the even 2.2.
TEST(Sprintf, FlagsWidthPrecision) {
    runCases({
        {"%02d:%02d", {9, 5}, "09:05"},
        {"%5d|%-5d|%05d", {42, 42, -42}, "   42|42   |-0042"},
        {"%+d % d", {5, 5}, "+5  5"},
        {"%.3d", {7}, "007"},
        {"%.0d|", {0}, "|"},
        {"%6s|%-6s|%.2s", {"ab", "ab", "abcdef"}, "    ab|ab    |ab"},
        {"%3s|", {"中"}, "  中|"},
        {"%.1s", {"中文"}, "中"},
        {"%*d", {4, 7}, "   7"},
        {"%-*d|", {3, 7}, "7  |"},
        {"%.2f %8.3f %e %E", {3.14159, 2.0, 123456.0, 0.5}, "3.14    2.000 1.234560e+05 5.000000E-01"},
        {"%g %.3g", {100000.0, 3.14159}, "100000 3.14"},
        {"%08.3f|%+.1f", {-3.5, 2.25}, "-003.500|+2.2"},
        {"%[2]d %[1]d", {1, 2}, "2 1"},
    });
}

// The float rows sit on both sides of the switch to exponent form: 123456 and 0.0001 stay plain,
// 1e6 and 0.00001 do not. Float32 0.1 must print its own shortest digits, not those of the wider
// double. Maps are expected in key order, and a verb such as %d applies to the elements inside a
// list or record, so an unsuitable element gets its own error text.
TEST(Sprintf, DefaultForms) {
    auto rec = std::make_shared<Point>(3, "p");
    runCases({
        {"%v", {nullptr}, "<nil>"},
        {"%v %v", {1.0, -2.5}, "1 -2.5"},
        {"%v", {0.1}, "0.1"},
        {"%v", {1e-7}, "1e-07"},
        {"%v", {0.0001}, "0.0001"},
        {"%v", {0.00001}, "1e-05"},
        {"%v", {123456.0}, "123456"},
        {"%v", {1e6}, "1e+06"},
        {"%v", {1234567.0}, "1.234567e+06"},
        {"%v", {1e21}, "1e+21"},
        {"%v", {1e100}, "1e+100"},
        {"%v", {std::pow(2.0, 64)}, "1.8446744073709552e+19"},
        {"%v", {0.0}, "0"},
        {"%v", {-0.0}, "-0"},
        {"%v %v %v", {INFINITY, -INFINITY, NAN}, "+Inf -Inf NaN"},
        {"%v", {Any::Float32(0.1f)}, "0.1"},
        {"%v", {Any::Float32(16777216.0f)}, "1.6777216e+07"},
        {"%v", {Any::Bytes("AB")}, "[65 66]"},
        {"%s", {Any::Bytes("AB")}, "AB"},
        {"%v", {Any(anyUtil::List{"a", "b", 3})}, "[a b 3]"},
        {"%v", {Any(anyUtil::List{})}, "[]"},
        {"%v", {Any(anyUtil::List{nullptr, 1.5})}, "[<nil> 1.5]"},
        {"%v", {Any(anyUtil::Map{{"b", 2}, {"a", 1}})}, "map[a:1 b:2]"},
        {"%v", {Any(anyUtil::Map{{"k", anyUtil::List{1, 2}}})}, "map[k:[1 2]]"},
        {"%v", {Any(rec)}, "&{3 p}"},
        {"%+v", {Any(rec)}, "&{X:3 Name:p}"},
        {"%d", {Any(rec)}, "&{3 %!d(string=p)}"},
        {"%d", {Any(anyUtil::List{1, "a"})}, "[1 %!d(string=a)]"},
    });
}

// Formatting never fails outright; a mistake becomes text in the result, usually
// %!verb(type=value). A bad '*' argument is still used up, so "%*d" with "x" and 1 reports
// BADWIDTH and then prints 1. Unused arguments are listed as EXTRA, but not in the row with an
// explicit [3] index, where only BADINDEX is expected.
TEST(Sprintf, GoErrorTexts) {
    auto rec = std::make_shared<Point>(3, "p");
    runCases({
        {"%d", {"abc"}, "%!d(string=abc)"},
        {"%s", {5}, "%!s(int=5)"},
        {"%s", {true}, "%!s(bool=true)"},
        {"%d", {nullptr}, "%!d(<nil>)"},
        {"%d", {1.5}, "%!d(float64=1.5)"},
        {"%s", {Any::Signed(K::Int32, 7)}, "%!s(int32=7)"},
        {"%z", {3}, "%!z(int=3)"},
        {"%s", {Any(anyUtil::List{1})}, "[%!s(int=1)]"},
        {"%w", {"boom"}, "%!w(string=boom)"},
        {"%w", {5}, "%!w(int=5)"},
        {"%w", {Any(rec)}, "%!w(*Point=&{3 p})"},
        {"%v %d", {1}, "1 %!d(MISSING)"},
        {"%v", {}, "%!v(MISSING)"},
        {"hi", {1, "a"}, "hi%!(EXTRA int=1, string=a)"},
        {"%d", {1, nullptr}, "1%!(EXTRA <nil>)"},
        {"%d", {1, Any(anyUtil::List{"x"})}, "1%!(EXTRA []interface {}=[x])"},
        {"abc%", {}, "abc%!(NOVERB)"},
        {"%-", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
        {"%[3]d", {1, 2}, "%!d(BADINDEX)"},
        {"%*d", {"x", 1}, "%!(BADWIDTH)1"},
        {"%.*d", {-1, 1}, "%!(BADPREC)1"},
        {"%!", {}, "%!!(MISSING)"},
    });
}

TEST(Sprintf, PreformattedTextPassesThroughPercentFree) {
    // %s inserts the text as it is: a percent sign inside an argument is not a verb.
    EXPECT_EQ(fmtUtil::Sprintf("%s", {"50%d"}), "50%d");
    EXPECT_EQ(fmtUtil::Format("%s=%d", "n", 3), "n=3");
}

// A default-constructed Any is the null value. Uint8 200 must print as a number, not as a
// character.
TEST(Sprint, DefaultTextForms) {
    EXPECT_EQ(fmtUtil::Sprint(Any()), "<nil>");
    EXPECT_EQ(fmtUtil::Sprint(Any("x%dy")), "x%dy");
    EXPECT_EQ(fmtUtil::Sprint(Any::Unsigned(K::Uint8, 200)), "200");
    EXPECT_EQ(fmtUtil::TypeString(Any(std::make_shared<Point>(1, "a"))), "*Point");
}

}  // namespace
