// Broker address handling: parsing the AMQP URI and masking its password for logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rabbitmq {

/// The parts of an AMQP URI, percent-decoded.
struct Endpoint {
    std::string user;
    std::string password;
    std::string host;
    int port = 5672;
    std::string vhost;
    bool tls = false;    // amqps: default port 5671
    std::string masked;  // the URI as log lines show it (MaskURI)
};

/// Parses amqp://user:pass@host:port/vhost or amqps://… An empty vhost path ("amqp://h:5672/")
/// and an absent one both mean the default vhost "/". nullopt for a malformed URI.
std::optional<Endpoint> ParseURI(std::string_view uri);

/// The URIs of a comma-separated list (the nodes of one cluster), blanks around them trimmed. A
/// comma starts a new URI only where "amqp://" or "amqps://" follows it, so one inside a
/// password stays there.
std::vector<std::string_view> SplitURIs(std::string_view list);

/// Every URI of the list parsed, in order; nullopt when the list is empty or one is malformed.
std::optional<std::vector<Endpoint>> ParseURIList(std::string_view list);

/// The URI with the password of its user information written as "***"; a URI
/// without a password comes back unchanged.
std::string MaskURI(std::string_view uri);

/// MaskURI applied to each URI of a list. A text that is no valid list is masked as one URI,
/// so a password cut in two by the split never shows.
std::string MaskURIList(std::string_view list);

/// "<prefix>:<n>", n in decimal.
std::string QueueName(std::string_view prefix, int64_t n);

}  // namespace rabbitmq
