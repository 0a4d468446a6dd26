// Connection settings the post helpers send with.
#pragma once

#include <memory>

namespace webUtil {

/// What a post does with its connection. Each post opens its own connection either way;
/// with keep-alives off it also asks the server to close it.
struct Transport {
    bool DisableKeepAlives = false;
    /// Limit, in whole seconds from the start of the connect, on the whole exchange
    /// (connect, TLS set-up, sending, reading the reply). 0: no limit.
    int DialTimeoutSeconds = 0;
};
using TransportRef = std::shared_ptr<Transport>;

/// A new transport with keep-alives off and no time limit.
TransportRef NewTransport();

/// Gives transport the timed dial: every exchange must end within timeout seconds of its connect.
/// Returns the same transport.
TransportRef GetTimeoutTransport(TransportRef transport, int timeout);

}  // namespace webUtil
