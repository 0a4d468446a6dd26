#include "tessel/stringUtil/forLog.h"

namespace stringUtil {

std::string ForLog(std::string_view text, size_t limit) {
    size_t keep = text.size();
    if (keep > limit) {
        keep = limit;
        // Never end inside a UTF-8 sequence: back up over continuation bytes to a lead byte.
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string out;
    out.reserve(keep + 32);
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < keep; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    if (keep < text.size()) out += "…(" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace stringUtil
