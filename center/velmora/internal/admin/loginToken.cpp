/*
 * Makes login tokens and turns a signed-in Admin into text and back for the token store. Encode
 * and Decode share one fixed order of nine fields, which is the stored format: a change to one
 * needs the same change in the other. Text that does not match the format exactly is refused, not
 * repaired.
 */
#include "center/velmora/internal/admin/loginToken.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "center/velmora/internal/admin/admin.h"
#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/stringUtil/split.h"

namespace admin {
namespace {

// "admin1" then each field as <length>:<bytes>: binary-safe, and a later layout can be told
// apart by its tag.
constexpr std::string_view kTag = "admin1";

// The length is in bytes: "abc" becomes "3:abc" and an empty field "0:", so a colon inside a field
// needs no escaping.
void Put(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

// The views point into the caller's text and are valid only as long as it is. A bare tag gives an
// empty list, which Decode refuses by its count.
std::optional<std::vector<std::string_view>> Fields(std::string_view text) {
    if (!text.starts_with(kTag)) return std::nullopt;
    text.remove_prefix(kTag.size());
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto colon = text.find(':');
        // The colon's position is the number of digits. At most ten keep n below 10^10, so the sum
        // cannot overflow a 64-bit size_t.
        if (colon == std::string_view::npos || colon == 0 || colon > 10) return std::nullopt;
        size_t n = 0;
        for (char c : text.substr(0, colon)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + size_t(c - '0');
        }
        text.remove_prefix(colon + 1);
        // Must come before the cut below: removing more than is left is undefined.
        if (n > text.size()) return std::nullopt;
        out.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

std::optional<std::string> Encode(const anyUtil::Any& user) {
    auto a = user.AsRecordOf<Admin>();
    if (!a) return std::nullopt;
    std::string id = std::to_string(a->ID), sex = std::to_string(a->Sex), phone = std::to_string(a->Phone);
    std::string out(kTag);
    // The password digest is left out on purpose; a decoded Admin has it empty.
    for (std::string_view f : {std::string_view(id), std::string_view(a->Account), std::string_view(a->Name),
                               std::string_view(sex), std::string_view(a->Birthday), std::string_view(phone),
                               std::string_view(a->Email), std::string_view(a->WechatGroup),
                               std::string_view(a->Describe)})
        Put(out, f);
    return out;
}

std::optional<anyUtil::Any> Decode(std::string_view text) {
    auto f = Fields(text);
    if (!f || f->size() != 9) return std::nullopt;
    auto id = stringUtil::StringToInt64((*f)[0]);
    auto sex = stringUtil::StringToInt64((*f)[3]);
    auto phone = stringUtil::StringToInt64((*f)[5]);
    // Checked before the cast to 32 bits, which would otherwise turn 99999999999 into some other
    // number.
    if (!id || !sex || !phone || *sex < INT32_MIN || *sex > INT32_MAX) return std::nullopt;
    auto a = std::make_shared<Admin>();
    a->ID = *id;
    a->Account = (*f)[1];
    a->Name = (*f)[2];
    a->Sex = int32_t(*sex);
    a->Birthday = (*f)[4];
    a->Phone = *phone;
    a->Email = (*f)[6];
    a->WechatGroup = (*f)[7];
    a->Describe = (*f)[8];
    return anyUtil::Any(std::shared_ptr<const Admin>(std::move(a)));
}

}  // namespace

std::optional<int64_t> NewLoginToken() {
    // A zero draw is thrown away and drawn again; four in a row give nullopt, as a failed source
    // does at once.
    for (int attempt = 0; attempt < 4; ++attempt) {
        unsigned char buf[8];
        if (RAND_bytes(buf, sizeof buf) != 1) return std::nullopt;
        int64_t token;
        std::memcpy(&token, buf, sizeof token);
        if (token != 0) return token;  // 0 is what a missing token header reads as
    }
    return std::nullopt;
}

webServer::UserInfoCodec AdminRecordCodec() { return {Encode, Decode}; }

void InitLoginTokens() {
    if (auto err = webServer::InitTokenStore(AdminRecordCodec())) stdLogUtil::Fatal(err.Text());
}

}  // namespace admin
