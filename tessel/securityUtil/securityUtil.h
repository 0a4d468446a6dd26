// MD5 digests in hexadecimal.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace securityUtil {

/// A fault: a caller broke a precondition (thrown, not returned).
class Fault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

/// 32 hex digits of the MD5 of b; A-F when ifUpper. Empty b throws Fault("input []byte can't be empty").
std::string Md5Bytes(std::span<const uint8_t> b, bool ifUpper);
std::string Md5Bytes(std::string_view b, bool ifUpper);

/// As Md5Bytes over the UTF-8 bytes of s. Empty s throws Fault("input string can't be empty").
std::string Md5String(std::string_view s, bool ifUpper);

}  // namespace securityUtil
