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

}  // namespace
