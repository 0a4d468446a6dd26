/*
 * Computes MD5 digests through OpenSSL and spells them in hexadecimal. The public functions differ
 * in input type and fault text; each rejects empty input before handing the bytes to one shared
 * helper.
 */
#include "tessel/securityUtil/securityUtil.h"

#include <openssl/evp.h>

namespace securityUtil {

namespace {

std::string md5Hex(const void* data, size_t len, bool ifUpper) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A plain runtime_error, not Fault: the library failed, the caller broke no rule.
    if (EVP_Digest(data, len, digest, &n, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("md5 digest failed");
    const char* hex = ifUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
        // High four bits first: 0x0C becomes "0C", keeping its leading zero.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string Md5Bytes(std::span<const uint8_t> b, bool ifUpper) {
    if (b.empty()) throw Fault("input []byte can't be empty");
    return md5Hex(b.data(), b.size(), ifUpper);
}

std::string Md5Bytes(std::string_view b, bool ifUpper) {
    if (b.empty()) throw Fault("input []byte can't be empty");
    return md5Hex(b.data(), b.size(), ifUpper);
}

std::string Md5String(std::string_view s, bool ifUpper) {
    if (s.empty()) throw Fault("input string can't be empty");
    return md5Hex(s.data(), s.size(), ifUpper);
}

}  // namespace securityUtil
