// TCP connection to the broker, made as rabbitmq-c makes it but keeping the reason of a failure.
#pragma once

#include <chrono>
#include <string>

#include "tessel/errorUtil/error.h"

namespace rabbitmq {

/// Connects to host:port, trying each address in turn, within timeout. On success the
/// socket is non-blocking, close-on-exec and without send delay, as the library expects
/// of its sockets. On failure, unreachable with the reason of the last attempt, such as
/// "connect: connection refused".
errorUtil::Result<int> Dial(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace rabbitmq
