/*
 * Converts bytes to Base64 text and back through two tables that the constructor fills: symbol by
 * 6-bit value, and value by symbol byte. Encoding packs three bytes into a 24-bit number and reads
 * it out as four symbols, padding a short last group. Decoding collects four values and unpacks
 * them the other way, stepping over CR and LF wherever they stand, and stops with the position of
 * the first byte it can't accept.
 */
#include "tessel/stringUtil/base64.h"

namespace stringUtil {

Base64Encoding::Base64Encoding(std::string_view alphabet) {
    // Zero is a real value (that of the first symbol), so bytes outside the alphabet need a marker
    // above 63.
    decodeMap_.fill(kInvalid);
    for (size_t i = 0; i < encode_.size() && i < alphabet.size(); ++i) {
        encode_[i] = alphabet[i];
        decodeMap_[uint8_t(alphabet[i])] = uint8_t(i);
    }
}

std::string Base64Encoding::EncodeToString(std::string_view src) const {
    std::string out;
    // Exact output size, as a started group still takes four symbols: 4 bytes give (4 + 2) / 3 * 4
    // = 8.
    out.reserve((src.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= src.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(src[i])) << 16 | uint32_t(uint8_t(src[i + 1])) << 8 | uint8_t(src[i + 2]);
        out += encode_[v >> 18 & 0x3F];
        out += encode_[v >> 12 & 0x3F];
        out += encode_[v >> 6 & 0x3F];
        out += encode_[v & 0x3F];
    }
    size_t rest = src.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t(uint8_t(src[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(src[i + 1])) << 8;
        out += encode_[v >> 18 & 0x3F];
        out += encode_[v >> 12 & 0x3F];
        out += rest == 2 ? encode_[v >> 6 & 0x3F] : '=';
        out += '=';
    }
    return out;
}

errorUtil::Result<std::string> Base64Encoding::DecodeString(std::string_view src) const {
    auto corrupt = [](size_t at) {
        return errorUtil::Error::Invalid("illegal base64 data at input byte " + std::to_string(at));
    };
    auto skipBreaks = [&](size_t i) {
        while (i < src.size() && (src[i] == '\r' || src[i] == '\n')) ++i;
        return i;
    };
    std::string out;
    out.reserve(src.size() / 4 * 3);
    uint32_t quad[4];
    size_t n = 0;
    for (size_t i = skipBreaks(0); i < src.size(); i = skipBreaks(i + 1)) {
        char c = src[i];
        if (c == '=') {
            // Padding closes the last group: "xx==" or "xxx=", then only line breaks.
            if (n < 2) return corrupt(i);
            if (n == 2) {
                i = skipBreaks(i + 1);
                if (i >= src.size() || src[i] != '=') return corrupt(i);
            }
            i = skipBreaks(i + 1);
            if (i < src.size()) return corrupt(i);
            // "Zg==" holds 25 and 32, so v is 0x660000 and its top byte is 'f'.
            uint32_t v = quad[0] << 18 | quad[1] << 12 | (n == 3 ? quad[2] << 6 : 0);
            out += char(v >> 16 & 0xFF);
            if (n == 3) out += char(v >> 8 & 0xFF);
            return out;
        }
        uint8_t d = decodeMap_[uint8_t(c)];
        if (d == kInvalid) return corrupt(i);
        quad[n++] = d;
        if (n == 4) {
            uint32_t v = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
            out += char(v >> 16 & 0xFF);
            out += char(v >> 8 & 0xFF);
            out += char(v & 0xFF);
            n = 0;
        }
    }
    // Input that ends inside a group is refused at its end: unpadded "Zg" reports byte 2.
    if (n != 0) return corrupt(src.size());
    return out;
}

const Base64Encoding& Coder() {
    static const Base64Encoding coder("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    return coder;
}

}  // namespace stringUtil
