#include "tessel/stringUtil/forLog.h"

#include <gtest/gtest.h>

namespace {

TEST(ForLog, ControlBytesCannotStartAnEntry) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"INSERT INTO t VALUES ('中文', 1)", "INSERT INTO t VALUES ('中文', 1)"},
        {"a\r\n2026-12-15 00:00:00---->\nforged", "a\\r\\n2026-12-15 00:00:00---->\\nforged"},
        {std::string("x\0y", 3), "x\\x00y"},
        {"\t\x1b[31m\x7f", "\\t\\x1b[31m\\x7f"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(stringUtil::ForLog(c.in), c.want) << c.in;
}

TEST(ForLog, LongTextIsCutOnACharacterWithItsLength) {
    EXPECT_EQ(stringUtil::ForLog("abcdef", 6), "abcdef");
    EXPECT_EQ(stringUtil::ForLog("abcdefg", 6), "abcdef…(7 bytes)");
    // "中" is three bytes: a cut at 4 would split the second one.
    EXPECT_EQ(stringUtil::ForLog("中中中", 4), "中…(9 bytes)");
    std::string big(50 << 20, 'x');
    std::string out = stringUtil::ForLog(big);
    EXPECT_EQ(out, std::string(4096, 'x') + "…(52428800 bytes)");
}

TEST(ForLog, BytesThatAreNotUtf8AreEscaped) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"ok 中文 🙂", "ok 中文 🙂"},
        {"a\xff" "b", "a\\xffb"},
        {"\xe4\xb8", "\\xe4\\xb8"},                     // cut short
        {"\xe4\xb8" "a", "\\xe4\\xb8a"},                // cut short, then ASCII
        {"\xc0\xaf", "\\xc0\\xaf"},                     // overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},            // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},   // beyond U+10FFFF
        {"\x80" "中", "\\x80中"},                        // stray continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringUtil::ForLog(c.in), c.want) << c.in;
        EXPECT_EQ(stringUtil::IsValidUtf8(c.in), c.in == c.want) << c.in;
        EXPECT_TRUE(stringUtil::IsValidUtf8(stringUtil::ValidUtf8(c.in))) << c.in;
    }
    // Line ends stay what they are in ValidUtf8: only the invalid bytes change.
    EXPECT_EQ(stringUtil::ValidUtf8("a\n\xff\tb"), "a\n\\xff\tb");
}

}  // namespace
