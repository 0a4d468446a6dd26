/*
 * Splits a peer address into host and port, and gets the host of an HTTP request by the same
 * split.
 */
#include "tessel/netUtil/netUtil.h"

#include <charconv>

#include "tessel/httpUtil/httpUtil.h"

namespace netUtil {

void RemoteAddrParser::parseRemoteAddr(std::string_view remoteAddr) {
    // An IPv6 host has colons of its own, so the last one is taken: "[::1]:80" splits into "[::1]"
    // and "80".
    size_t colon = remoteAddr.rfind(':');
    if (colon == std::string_view::npos) return;
    std::string_view host = remoteAddr.substr(0, colon), port = remoteAddr.substr(colon + 1);
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must parse: "80x" leaves a rest and "99999999999" overflows int, so both give
    // 0.
    Port = (ec == std::errc() && end == port.data() + port.size() && !port.empty()) ? p : 0;
    if (host.find('[') != std::string_view::npos) host.remove_prefix(1);
    if (host.find(']') != std::string_view::npos) host.remove_suffix(1);
    Host = std::string(host);
}

std::string GetHttpAddr(const httpUtil::Request& request) {
    RemoteAddrParser p;
    p.parseRemoteAddr(request.RemoteAddr());
    return p.Host;
}

}  // namespace netUtil
