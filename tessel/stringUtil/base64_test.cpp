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
        auto [bytes, err] = coder.DecodeString(encoded);
        EXPECT_FALSE(err) << encoded;
        EXPECT_EQ(bytes, plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    const auto& coder = stringUtil::Coder();
    for (size_t cut = 0; cut < 3; ++cut) {
        std::string in = all.substr(cut);
        std::string enc = coder.EncodeToString(in);
        EXPECT_EQ(enc.size() % 4, 0u);
        auto [out, err] = coder.DecodeString(enc);
        EXPECT_FALSE(err);
        EXPECT_EQ(out, in);
    }
    EXPECT_EQ(coder.EncodeToString("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodeSkipsLineBreaksAndRejectsBadInput) {
    const auto& coder = stringUtil::Coder();
    auto [wrapped, werr] = coder.DecodeString("Zm9v\r\nYmFy\n");
    EXPECT_FALSE(werr);
    EXPECT_EQ(wrapped, "foobar");

    const std::pair<const char*, size_t> bad[] = {
        {"Zg", 2}, {"Zg=", 3}, {"Z===", 1}, {"=Zg=", 0}, {"Zm9v!", 4},
        {"Zg==Zg==", 4}, {"Zm9-", 3}, {"Zm9v YmFy", 4},
    };
    for (const auto& [text, at] : bad) {
        auto [bytes, err] = coder.DecodeString(text);
        ASSERT_TRUE(err) << text;
        EXPECT_EQ(*err, "illegal base64 data at input byte " + std::to_string(at)) << text;
        EXPECT_TRUE(bytes.empty());
    }
}

}  // namespace
