#include "center/velmora/internal/admin/password.h"

#include <gtest/gtest.h>

#include <string>

#include "center/velmora/internal/admin/admin.h"

namespace admin {
namespace {

// One process, one mode: argon2id, as the example configuration sets it.
class Passwords : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string err;
        ASSERT_TRUE(InitPasswords("argon2id", &err)) << err;
    }
};

TEST_F(Passwords, Argon2idStringsAreSaltedAndBothFormsSignIn) {
    std::string a = HashPassword("correct horse"), b = HashPassword("correct horse");
    EXPECT_EQ(a.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << a;
    EXPECT_NE(a, b);  // a salt of its own each time
    EXPECT_TRUE(VerifyPassword(a, "correct horse"));
    EXPECT_FALSE(VerifyPassword(a, "correct horsE"));
    EXPECT_FALSE(NeedsRehash(a));

    std::string md5 = PasswordDigest("correct horse"), lower = md5;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    struct Case { std::string stored, password; bool ok; };
    for (const Case& c : std::vector<Case>{
             {md5, "correct horse", true},
             {lower, "correct horse", true},  // the database compared digests without regard to case
             {md5, "correct horse ", false},
             {md5.substr(0, 31), "correct horse", false},
             {"correct horse", "correct horse", false},  // a password in the clear is no stored form
             {"", "", false},
         }) {
        EXPECT_EQ(VerifyPassword(c.stored, c.password), c.ok) << c.stored;
    }
    EXPECT_TRUE(NeedsRehash(md5));
    EXPECT_TRUE(NeedsRehash("$argon2id$v=19$m=65536,t=3,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG"));
    EXPECT_EQ(CurrentHashMode(), HashMode::Argon2id);
}

TEST_F(Passwords, AnUnknownModeIsRefused) {
    std::string err;
    EXPECT_FALSE(InitPasswords("bcrypt", &err));
    EXPECT_NE(err.find("password_hash: \"bcrypt\""), std::string::npos) << err;
    ASSERT_TRUE(InitPasswords("argon2id", &err));
}

}  // namespace
}  // namespace admin
