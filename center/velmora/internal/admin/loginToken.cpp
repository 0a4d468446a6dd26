#include "center/velmora/internal/admin/loginToken.h"

#include <openssl/rand.h>

#include <cstring>

namespace admin {

std::optional<int64_t> NewLoginToken() {
    for (int attempt = 0; attempt < 4; ++attempt) {
        unsigned char buf[8];
        if (RAND_bytes(buf, sizeof buf) != 1) return std::nullopt;
        int64_t token;
        std::memcpy(&token, buf, sizeof token);
        if (token != 0) return token;  // 0 is what a missing token header reads as
    }
    return std::nullopt;
}

}  // namespace admin
