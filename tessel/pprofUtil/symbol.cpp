#include <charconv>
#include <cstdio>

#include <boost/beast/http/verb.hpp>

#include "tessel/pprofUtil/pages.h"
#include "tessel/pprofUtil/symbolTable.h"

namespace pprofUtil {

namespace {

// One address as pprof writes it: 0x-prefixed hex (or plain decimal); 0 when unreadable.
uintptr_t ParseAddress(std::string_view word) {
    while (!word.empty() && (word.front() == ' ' || word.front() == '\n' || word.front() == '\r')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\n' || word.back() == '\r')) word.remove_suffix(1);
    int base = 10;
    if (word.starts_with("0x") || word.starts_with("0X")) {
        word.remove_prefix(2);
        base = 16;
    }
    uintptr_t address = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), address, base);
    return ec == std::errc{} && end == word.data() + word.size() ? address : 0;
}

}  // namespace

// pprof's remote symbol protocol: "num_symbols: N" tells it symbols exist; then one
// "0xADDR NAME" line per address it asked for (POST body, or query for GET) that is known.
Response ServeSymbol(const Request& req) {
    std::string out = "num_symbols: 1\n";
    std::string_view words;
    if (req.method() == boost::beast::http::verb::post) {
        words = req.body();
    } else {
        const std::string_view target = Target(req);
        if (const auto q = target.find('?'); q != std::string_view::npos) words = target.substr(q + 1);
    }
    while (!words.empty()) {
        const auto plus = words.find('+');
        if (const uintptr_t address = ParseAddress(words.substr(0, plus)); address != 0) {
            if (const auto name = SymbolName(address)) {
                char hex[2 + 2 * sizeof(uintptr_t) + 1];
                std::snprintf(hex, sizeof hex, "%#jx", static_cast<uintmax_t>(address));
                out.append(hex).append(" ").append(*name).append("\n");
            }
        }
        if (plus == std::string_view::npos) break;
        words.remove_prefix(plus + 1);
    }
    return MakeResponse(req, boost::beast::http::status::ok, kTextPlain, std::move(out));
}

}  // namespace pprofUtil
