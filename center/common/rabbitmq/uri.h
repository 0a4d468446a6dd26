// Broker address handling: parsing the AMQP URI and masking its password for logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rabbitmq {

/// The parts of an AMQP URI, percent-decoded.
struct Endpoint {
    std::string user;
    std::string password;
    std::string host;
    int port = 5672;
    std::string vhost;
};

/// Parses amqp://user:pass@host:port/vhost. An empty vhost path ("amqp://h:5672/")
/// and an absent one both mean the default vhost "/". nullopt for a malformed URI.
std::optional<Endpoint> ParseURI(std::string_view uri);

/// The URI with the password of its user information written as "***"; a URI
/// without a password comes back unchanged.
std::string MaskURI(std::string_view uri);

/// "<prefix>:<n>", n in decimal.
std::string QueueName(std::string_view prefix, int64_t n);

}  // namespace rabbitmq
