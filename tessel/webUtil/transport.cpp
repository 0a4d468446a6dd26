#include "tessel/webUtil/transport.h"

#include <utility>

namespace webUtil {

TransportRef NewTransport() {
    auto t = std::make_shared<Transport>();
    t->DisableKeepAlives = true;
    return t;
}

TransportRef GetTimeoutTransport(TransportRef transport, int timeout) {
    if (transport) transport->DialTimeoutSeconds = timeout;
    return transport;
}

}  // namespace webUtil
