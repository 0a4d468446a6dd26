/*
 * Checks the MD5 functions against known digests in both letter cases, and checks the fault text
 * for empty input.
 */
#include "tessel/securityUtil/securityUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

TEST(Md5, Rfc1321SuiteInBothCases) {
    const std::pair<const char*, const char*> suite[] = {
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    // The table holds upper-case digests only; the lower-case expectation is derived from them.
    // The vector selects the span overload of Md5Bytes and the string selects the string_view one.
    for (const auto& [in, upper] : suite) {
        std::string text(in);
        std::vector<uint8_t> bytes(text.begin(), text.end());
        EXPECT_EQ(securityUtil::Md5Bytes(bytes, true), upper);
        EXPECT_EQ(securityUtil::Md5Bytes(bytes, false), lower(upper));
        EXPECT_EQ(securityUtil::Md5Bytes(text, true), upper);
        EXPECT_EQ(securityUtil::Md5String(text, true), upper);
        EXPECT_EQ(securityUtil::Md5String(text, false), lower(upper));
    }
    // Bytes beyond ASCII are hashed as they are (UTF-8 text, binary data).
    EXPECT_EQ(securityUtil::Md5String("\xe4\xb8\xad", false), securityUtil::Md5Bytes(std::vector<uint8_t>{0xe4, 0xb8, 0xad}, false));
}

TEST(Md5, EmptyInputIsAFault) {
    auto faultText = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const securityUtil::Fault& f) {
            return f.what();
        }
        // A call that does not throw yields this text, so the comparison fails with a readable
        // message; exceptions of other types pass through and fail the test.
        return "no fault";
    };
    // The empty arguments are typed so that each overload of Md5Bytes is reached.
    EXPECT_EQ(faultText([] { securityUtil::Md5Bytes(std::vector<uint8_t>{}, true); }), "input []byte can't be empty");
    EXPECT_EQ(faultText([] { securityUtil::Md5Bytes(std::string_view{}, false); }), "input []byte can't be empty");
    EXPECT_EQ(faultText([] { securityUtil::Md5String("", true); }), "input string can't be empty");
}

}  // namespace
