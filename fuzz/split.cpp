// Split (request targets, separator lists) and StringToInt64 (the token header).
#include <charconv>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "tessel/stringUtil/split.h"

namespace {

// Plain base-10 with an optional sign, checked against the standard library.
std::optional<int64_t> Reference(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // Covers "" as well as a lone "+" or "-".
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars accepts a minus but no plus, so "+12" is passed as "12" and "-12" unchanged.
    // "+-5" has already failed the digit loop.
    std::string text = s[0] == '+' ? std::string(digits) : std::string(s);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A value out of range has no result: 9223372036854775808 is one above the int64_t maximum.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Checks properties that hold for whatever Split returns, without a second implementation to
// compare with.
void CheckPieces(std::string_view s, const std::vector<std::string_view>& seps) {
    std::vector<std::string> pieces = stringUtil::Split(s, seps);
    fuzz::Check(!pieces.empty(), "Split gives at least one piece");
    std::vector<std::string_view> used = seps;
    // Mirrors the separators Split falls back on for an empty list; the two must stay in step.
    if (used.empty()) used = {",", ";", ":", "|", "||"};
    size_t total = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 < pieces.size()) fuzz::Check(!pieces[i].empty(), "only the last piece may be empty");
        for (std::string_view sep : used)
            if (!sep.empty()) fuzz::Check(pieces[i].find(sep) == std::string::npos, "no piece holds a separator");
        total += pieces[i].size();
    }
    // Separators are dropped, so "a,b" yields 2 bytes from 3.
    fuzz::Check(total <= s.size(), "the pieces come from the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s = fuzz::Text(data, size);
    fuzz::Check(stringUtil::StringToInt64(s) == Reference(s), "StringToInt64 agrees with from_chars");
    CheckPieces(s, {});
    CheckPieces(s, {"/"});
    // Separators from the input itself: the text before the first NUL lists them, split on '\n'.
    size_t nul = s.find('\0');
    if (nul != std::string_view::npos) {
        std::vector<std::string_view> seps;
        std::string_view list = s.substr(0, nul);
        // At most eight separators are taken. "a\n\nb" gives "a", "" and "b"; an empty list gives
        // one empty separator, which is not the same as passing none.
        for (size_t start = 0; start <= list.size() && seps.size() < 8;) {
            size_t end = list.find('\n', start);
            if (end == std::string_view::npos) end = list.size();
            seps.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        CheckPieces(s.substr(nul + 1), seps);
    }
    return 0;
}
