// The caller's address as the connection reports it.
#pragma once

#include <string>
#include <string_view>

namespace httpUtil { class Request; }

namespace netUtil {

/// Host and port of a "host:port" peer address; an IPv6 host loses its brackets.
struct RemoteAddrParser {
    std::string Host;
    int Port = 0;

    /// Splits at the last ":"; without one Host stays empty and Port 0.
    /// A port that is not a decimal number gives 0.
    void parseRemoteAddr(std::string_view remoteAddr);
};

/// Host of the request's peer address. Forwarding headers are not trusted.
std::string GetHttpAddr(const httpUtil::Request& request);

}  // namespace netUtil
