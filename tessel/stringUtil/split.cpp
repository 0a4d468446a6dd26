/*
 * Cuts text by removing everything up to the nearest separator, round after round, and parses a
 * whole string as a decimal integer.
 */
#include "tessel/stringUtil/split.h"

#include <charconv>

namespace stringUtil {

std::vector<std::string> Split(std::string_view s, const std::vector<std::string_view>& seps) {
    static const std::vector<std::string_view> kDefault = {",", ";", ":", "|", "||"};
    const auto& list = seps.empty() ? kDefault : seps;
    std::vector<std::string> out;
    out.reserve(4);
    for (;;) {
        size_t best = std::string_view::npos, bestLen = 0;
        for (std::string_view sep : list) {
            // An empty separator would match at 0 and remove nothing, so the outer loop might
            // never end.
            if (sep.empty()) continue;
            size_t p = s.find(sep);
            if (p == std::string_view::npos) continue;
            if (p < best || (p == best && sep.size() > bestLen)) { best = p; bestLen = sep.size(); }
        }
        if (best == std::string_view::npos) {
            // The remainder is added even when empty, so the result has at least one piece.
            out.emplace_back(s);
            return out;
        }
        if (best > 0) out.emplace_back(s.substr(0, best));
        s.remove_prefix(best + bestLen);
    }
}

std::optional<int64_t> StringToInt64(std::string_view str) {
    // from_chars takes a leading '-' but not a '+', so the plus is removed by hand.
    if (!str.empty() && str[0] == '+') {
        str.remove_prefix(1);
        // "+-5" is not a number.
        if (!str.empty() && str[0] == '-') return std::nullopt;
    }
    if (str.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(str.data(), str.data() + str.size(), v, 10);
    // The end check rejects trailing text: "12a" parses as 12 but stops at 'a'.
    if (ec != std::errc() || p != str.data() + str.size()) return std::nullopt;
    return v;
}

}  // namespace stringUtil
