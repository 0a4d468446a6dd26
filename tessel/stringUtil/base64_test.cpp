/*
 * Exercises the shared codec in both directions: known pairs, round trips over all byte values,
 * and decoding of wrapped or malformed text. Failed decodes are checked down to the byte position
 * in the message, so a change in where the decoder stops shows up here.
 */
#include "tessel/stringUtil/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    const auto& coder = stringUtil::Coder();
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(coder.EncodeToString(plain), encoded);
        auto bytes = coder.DecodeString(encoded);
        ASSERT_TRUE(bytes.Ok()) << encoded << ": " << bytes.Err().Text();
        EXPECT_EQ(bytes.Value(), plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    const auto& coder = stringUtil::Coder();
    // Dropping 0, 1 or 2 leading bytes leaves 256, 255 or 254, which are 1, 0 and 2 modulo 3, so
    // each padding form is covered.
    for (size_t cut = 0; cut < 3; ++cut) {
        std::string in = all.substr(cut);
        std::string enc = coder.EncodeToString(in);
        EXPECT_EQ(enc.size() % 4, 0u);
        auto out = coder.DecodeString(enc);
        ASSERT_TRUE(out.Ok()) << out.Err().Text();
        EXPECT_EQ(out.Value(), in);
    }
    // The bits of FB FF split into 62, 63 and 60, which reaches the last two symbols of the
    // alphabet.
    EXPECT_EQ(coder.EncodeToString("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodeSkipsLineBreaksAndRejectsBadInput) {
    const auto& coder = stringUtil::Coder();
    auto wrapped = coder.DecodeString("Zm9v\r\nYmFy\n");
    ASSERT_TRUE(wrapped.Ok()) << wrapped.Err().Text();
    EXPECT_EQ(wrapped.Value(), "foobar");

    // For "Zg=" the position is the text's length, where the second '=' was due; for "Zg==Zg==" it
    // is the first byte after the padding.
    const std::pair<const char*, size_t> bad[] = {
        {"Zg", 2}, {"Zg=", 3}, {"Z===", 1}, {"=Zg=", 0}, {"Zm9v!", 4},
        {"Zg==Zg==", 4}, {"Zm9-", 3}, {"Zm9v YmFy", 4},
    };
    for (const auto& [text, at] : bad) {
        auto bytes = coder.DecodeString(text);
        ASSERT_FALSE(bytes.Ok()) << text;
        EXPECT_EQ(bytes.Err().Kind(), errorUtil::ErrorKind::Invalid) << text;
        EXPECT_EQ(bytes.Err().Text(), "illegal base64 data at input byte " + std::to_string(at)) << text;
    }
}

}  // namespace
