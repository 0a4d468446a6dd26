// The transport under a broker connection: plain TCP for amqp://, TLS for amqps://.
#pragma once

#include <amqp.h>

#include <chrono>
#include <string>

#include "center/common/rabbitmq/uri.h"
#include "tessel/errorUtil/error.h"

namespace rabbitmq {

/// Gives conn its socket for ep and connects it within timeout. amqp: TCP through Dial, keeping
/// the reason of a failure. amqps: TLS 1.2 or later through the library's OpenSSL socket; the
/// broker's chain must verify against caFile (PEM; empty: the system's trust store) and its
/// certificate must name the URI's host (DNS name or IP address). The error says what failed,
/// such as "certificate verify failed: unable to get local issuer certificate": invalid when the
/// trust settings cannot be used, otherwise unreachable.
errorUtil::Error OpenSocket(amqp_connection_state_t conn, const Endpoint& ep, const std::string& caFile,
                            std::chrono::seconds timeout);

/// Whether caFile holds a certificate OpenSSL can load; invalid with the reason when not.
errorUtil::Error CheckCaFile(const std::string& caFile);

}  // namespace rabbitmq
