/*
 * Checks the codec that keeps a signed-in Admin as text. One test sends awkward values there and
 * back; the other starts from a well-formed text and spoils it in one way at a time, so that each
 * refusal has a single cause.
 */
#include "center/velmora/internal/admin/loginToken.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "center/velmora/internal/admin/admin.h"

namespace admin {
namespace {

TEST(AdminRecordCodec, RoundTripKeepsEveryFieldButThePasswordDigest) {
    auto codec = AdminRecordCodec();
    Admin a;
    a.ID = INT64_MAX;
    a.Account = "ops:12:x";  // separators inside fields
    // Four characters of three bytes each, a zero byte and 0xff make 14. The length is given
    // because the zero byte would otherwise end the string early.
    a.Name = std::string("根管理员\0\xff", 14);
    a.Password = "6E01B7763F7F69DB902C47BDF3DFF29F";
    a.Sex = INT32_MIN;
    a.Birthday = "";
    a.Phone = -13800000000;
    a.Email = "o@example.com";
    a.WechatGroup = "9:";
    a.Describe = std::string(70000, 'd');
    auto text = codec.encode(anyUtil::Any(std::make_shared<const Admin>(a)));
    ASSERT_TRUE(text);
    // The digest must be absent from the stored text itself, not merely dropped on the way back.
    EXPECT_EQ(text->find(a.Password), std::string::npos);
    auto back = codec.decode(*text);
    ASSERT_TRUE(back);
    auto b = back->AsRecordOf<Admin>();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ID, a.ID);
    EXPECT_EQ(b->Account, a.Account);
    EXPECT_EQ(b->Name, a.Name);
    EXPECT_EQ(b->Password, "");
    EXPECT_EQ(b->Sex, a.Sex);
    EXPECT_EQ(b->Birthday, a.Birthday);
    EXPECT_EQ(b->Phone, a.Phone);
    EXPECT_EQ(b->Email, a.Email);
    EXPECT_EQ(b->WechatGroup, a.WechatGroup);
    EXPECT_EQ(b->Describe, a.Describe);
}

TEST(AdminRecordCodec, RefusesWhatItDidNotWrite) {
    auto codec = AdminRecordCodec();
    EXPECT_FALSE(codec.encode(anyUtil::Any("not a record")));
    EXPECT_FALSE(codec.encode(anyUtil::Any()));
    // Writes the format independently of the encoder: "7" and "a" after the tag give
    // "admin11:71:a".
    auto text = [](std::vector<std::string> fields, std::string tag = "admin1") {
        for (const auto& f : fields) tag += std::to_string(f.size()) + ":" + f;
        return tag;
    };
    const std::vector<std::string> fields = {"7", "a", "b", "1", "d1", "9", "e", "f", ""};
    // The unspoiled text has to decode, or the refusals below would prove nothing.
    ASSERT_TRUE(codec.decode(text(fields)));
    auto with = [&](size_t i, std::string v) {
        auto f = fields;
        f[i] = std::move(v);
        return text(f);
    };
    auto more = fields;
    more.push_back("x");
    // The fifth case swaps the final "0:" for "5:g", a field that claims five bytes and has one.
    // The last replaces the first nine characters, "admin11:7", so that the first length reads -1,
    // and a sign is not a digit.
    for (std::string bad : {
             std::string(""),
             text(fields, "admin2"),                              // another layout
             text({fields.begin(), fields.end() - 1}),            // a field short
             text(more),                                          // a field too many
             text(fields).substr(0, text(fields).size() - 2) + "5:g",  // length past the end
             with(0, "x"),                                        // id not a number
             with(3, "99999999999"),                              // sex past 32 bits
             with(5, ""),                                         // no phone
             "admin1-1:7" + text(fields).substr(9),
         })
        EXPECT_FALSE(codec.decode(bad)) << bad;
}

}  // namespace
}  // namespace admin
