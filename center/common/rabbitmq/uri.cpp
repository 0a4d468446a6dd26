#include "center/common/rabbitmq/uri.h"

#include <amqp.h>

#include <algorithm>
#include <vector>

namespace rabbitmq {

std::optional<Endpoint> ParseURI(std::string_view uri) {
    // The library reads a C string: a NUL would end the URI early, at another host.
    if (uri.find('\0') != std::string_view::npos) return std::nullopt;
    // The library ends the user information at the first "@" and the password at the next
    // ":", URLs at the last "@": raw "@" and ":" in the password are read as part of it, as
    // in the masked form of log lines.
    std::string text(uri);
    if (size_t start = text.find("//"); start != std::string::npos) {
        start += 2;
        // A query ("?heartbeat=30") or fragment is not ours to act on: the connection's
        // settings are fixed. The library would refuse the whole URI for it.
        if (size_t cut = text.find_first_of("?#", start); cut != std::string::npos) text.erase(cut);
        size_t end = std::min(text.find('/', start), text.size());
        size_t at = text.rfind('@', end - 1);
        bool inPassword = false;
        for (size_t i = start; at != std::string::npos && at >= start && i < at; ++i) {
            if (text[i] == '@' || (text[i] == ':' && inPassword)) {
                text.replace(i, 1, text[i] == '@' ? "%40" : "%3A");
                at += 2;
            } else if (text[i] == ':') {
                inPassword = true;
            }
        }
    }
    // amqp_parse_url decodes in place and points into the buffer.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    amqp_connection_info info;
    if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) return std::nullopt;
    Endpoint ep;
    ep.tls = info.ssl != 0;
    ep.masked = MaskURI(uri);
    ep.user = info.user ? info.user : "";
    ep.password = info.password ? info.password : "";
    ep.host = info.host ? info.host : "";
    ep.port = info.port;
    ep.vhost = info.vhost ? info.vhost : "";
    // The library reads "amqp://h/" as the vhost "", which no broker has.
    if (ep.vhost.empty()) ep.vhost = "/";
    if (ep.host.empty()) return std::nullopt;
    return ep;
}

std::string MaskURI(std::string_view uri) {
    size_t start = 0;
    if (auto slashes = uri.find("//"); slashes != std::string_view::npos) start = slashes + 2;
    // The last at sign ends the user information, so a raw "@" inside the password is masked too.
    size_t at = uri.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(uri);
    size_t colon = uri.find(':', start);
    if (colon == std::string_view::npos || colon > at) return std::string(uri);
    std::string out(uri.substr(0, colon + 1));
    out += "***";
    out += uri.substr(at);
    return out;
}

std::vector<std::string_view> SplitURIs(std::string_view list) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    auto startsURI = [&](std::string_view s) {
        s = trim(s);
        return s.substr(0, 7) == "amqp://" || s.substr(0, 8) == "amqps://";
    };
    std::vector<std::string_view> out;
    size_t from = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] != ',' || !startsURI(list.substr(i + 1))) continue;
        out.push_back(trim(list.substr(from, i - from)));
        from = i + 1;
    }
    out.push_back(trim(list.substr(from)));
    return out;
}

std::optional<std::vector<Endpoint>> ParseURIList(std::string_view list) {
    std::vector<Endpoint> out;
    for (std::string_view uri : SplitURIs(list)) {
        auto ep = ParseURI(uri);
        if (!ep) return std::nullopt;
        out.push_back(std::move(*ep));
    }
    return out;
}

std::string MaskURIList(std::string_view list) {
    if (!ParseURIList(list)) return MaskURI(list);
    std::string out;
    for (std::string_view uri : SplitURIs(list)) {
        if (!out.empty()) out += ',';
        out += MaskURI(uri);
    }
    return out;
}

std::string QueueName(std::string_view prefix, int64_t n) {
    std::string name(prefix);
    name += ':';
    name += std::to_string(n);
    return name;
}

}  // namespace rabbitmq
