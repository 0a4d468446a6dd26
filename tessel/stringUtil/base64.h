// Base64 (RFC 4648 section 4, standard alphabet with '=' padding).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/errorUtil/error.h"

namespace stringUtil {

class Base64Encoding {
public:
    /// alphabet: 64 distinct symbols, none of them '=', CR or LF.
    explicit Base64Encoding(std::string_view alphabet);

    std::string EncodeToString(std::string_view src) const;
    /// Decoded bytes, or invalid: "illegal base64 data at input byte N". Line breaks are skipped.
    errorUtil::Result<std::string> DecodeString(std::string_view src) const;

private:
    static constexpr uint8_t kInvalid = 0xFF;
    std::array<char, 64> encode_{};
    std::array<uint8_t, 256> decodeMap_{};
};

/// The standard codec; built by Init (or on first use).
const Base64Encoding& Coder();

}  // namespace stringUtil
