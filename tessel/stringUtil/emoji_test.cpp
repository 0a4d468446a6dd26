/*
 * Pins the emoji set by its exact size, by each key mapping to itself, and by samples inside and
 * outside it.
 */
#include "tessel/stringUtil/emoji.h"

#include <gtest/gtest.h>

#include "tessel/stringUtil/tables.h"

namespace {

TEST(Emoji, SetHoldsExactlyTheListedCodePoints) {
    stringUtil::Init();
    const auto& data = stringUtil::EmojiData();
    EXPECT_EQ(data.size(), 1195u);
    for (const auto& [k, v] : data) EXPECT_EQ(k, v);

    for (char32_t in : {U'\u00A9', U'\u00AE', U'\u3299', U'\U0001F910', U'\U0001F93A', U'\U0001F93B',
                        U'\U0001F93E', U'\U0001F5FA', U'\U0001F6C5', U'\U0001F9E6'})
        EXPECT_TRUE(stringUtil::IsEmoji(in)) << std::hex << uint32_t(in);
    // U+1F9E7, U+1F93F and U+1F6C6 each directly follow a member tested above, so they catch a
    // range that runs one too far.
    for (char32_t out : {U'\U0001F9E7', U'\U0001F93F', U'\U0001F946', U'\u00AA', U'\u3296', U'\U0001F6C6', U'a'})
        EXPECT_FALSE(stringUtil::IsEmoji(out)) << std::hex << uint32_t(out);
    for (char32_t d = U'0'; d <= U'9'; ++d) EXPECT_FALSE(stringUtil::IsEmoji(d));
}

}  // namespace
