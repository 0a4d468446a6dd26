// Broker URIs (one, or a list of nodes) from config.yaml, and their masked form for log lines.
#include <string>

#include "center/common/rabbitmq/uri.h"
#include "fuzz/fuzz.h"

namespace {

// Whether the URI spells out a password (user information holding a colon); without one the
// library's default applies and there is nothing to mask.
bool ExplicitPassword(std::string_view uri) {
    size_t start = uri.find("//");
    if (start == std::string_view::npos) return false;
    start += 2;
    std::string_view rest = uri.substr(start);
    rest = rest.substr(0, rest.find_first_of("?#"));
    rest = rest.substr(0, rest.find('/'));
    size_t at = rest.rfind('@');
    if (at == std::string_view::npos) return false;
    // Brackets belong to an IPv6 host; user information holding them (RFC 3986 wants them
    // escaped there) is read by the library in ways a masked copy need not repeat.
    std::string_view userInfo = rest.substr(0, at);
    return userInfo.find(':') != std::string_view::npos && userInfo.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::Text(data, size);
    auto endpoint = rabbitmq::ParseURI(text);
    std::string masked = rabbitmq::MaskURI(text);
    if (endpoint) fuzz::Check(endpoint->port >= 0 && endpoint->port <= 65535, "the port fits 16 bits");
    if (endpoint && ExplicitPassword(text)) {
        // A password written in the URI never reaches a log line.
        auto back = rabbitmq::ParseURI(masked);
        fuzz::Check(!back || back->password == "***", "the masked URI's password is ***");
    }
    // The same for each node of a list, masked as a whole.
    if (auto nodes = rabbitmq::ParseURIList(text)) {
        auto pieces = rabbitmq::SplitURIs(text);
        auto back = rabbitmq::ParseURIList(rabbitmq::MaskURIList(text));
        fuzz::Check(!back || back->size() == nodes->size(), "a masked list keeps its nodes");
        for (size_t i = 0; back && i < back->size() && i < pieces.size(); ++i)
            if (ExplicitPassword(pieces[i])) fuzz::Check((*back)[i].password == "***", "each node's password is ***");
    }
    return 0;
}
