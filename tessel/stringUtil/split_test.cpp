/*
 * Checks the splitter with one separator and with the default list, then the integer parser,
 * mostly through tables of input and expected result.
 */
#include "tessel/stringUtil/split.h"

#include <gtest/gtest.h>

namespace {

using V = std::vector<std::string>;

TEST(Split, Slash) {
    struct Case { const char* in; V want; };
    // Leading and doubled slashes leave no piece, but a trailing one leaves a final "". For "/"
    // the empty piece before the slash is dropped and the empty remainder kept, giving one "".
    const Case cases[] = {
        {"/AdminApi/Login", {"AdminApi", "Login"}},
        {"//AdminApi//Login", {"AdminApi", "Login"}},
        {"/AdminApi/Login/", {"AdminApi", "Login", ""}},
        {"/AdminApi", {"AdminApi"}},
        {"/", {""}},
        {"", {""}},
        {"/AdminApi/Login?x=1", {"AdminApi", "Login?x=1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(stringUtil::Split(c.in, {"/"}), c.want) << c.in;
}

TEST(Split, DefaultSeparators) {
    EXPECT_EQ(stringUtil::Split("a,b;c"), (V{"a", "b", "c"}));
    EXPECT_EQ(stringUtil::Split(",a"), (V{"a"}));
    EXPECT_EQ(stringUtil::Split("a,"), (V{"a", ""}));
    EXPECT_EQ(stringUtil::Split("a||b"), (V{"a", "b"}));  // longest separator at a tie
    EXPECT_EQ(stringUtil::Split("a:b|c"), (V{"a", "b", "c"}));
    EXPECT_EQ(stringUtil::Split("ab", {"", "b"}), (V{"a", ""}));  // empty separators ignored
}

TEST(StringToInt64, Table) {
    struct Case { const char* in; std::optional<int64_t> want; };
    // The int64 limits must parse and one past the maximum must not. The rest are lone signs,
    // spaces and trailing characters; "0x10" fails because parsing stops at the 'x'.
    const Case cases[] = {
        {"0", 0}, {"12345678901234567", 12345678901234567}, {"-42", -42}, {"+7", 7},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
        {"12a", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"+-1", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stringUtil::StringToInt64(c.in), c.want) << c.in;
}

}  // namespace
