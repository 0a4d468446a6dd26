// The profiler's symbol page: addresses from the query (GET) or the body (POST).
#include <boost/beast/http/verb.hpp>

#include "fuzz/fuzz.h"
#include "tessel/pprofUtil/pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte to read, size - 1 below would wrap around.
    if (size == 0) return 0;
    namespace http = boost::beast::http;
    std::string_view rest = fuzz::Text(data + 1, size - 1);
    pprofUtil::Request req;
    // Beast's notation for HTTP/1.1.
    req.version(11);
    // The lowest bit of the first byte picks the method: 0x01 gives POST, 0x02 gives GET. The
    // remaining bytes are the same input either way.
    if (data[0] & 1) {
        req.method(http::verb::post);
        req.target("/debug/pprof/symbol");
        req.body() = std::string(rest);
    } else {
        req.method(http::verb::get);
        req.target("/debug/pprof/symbol?" + std::string(rest));
    }
    pprofUtil::Response res = pprofUtil::ServeSymbol(req);
    fuzz::Check(res.body().starts_with("num_symbols: 1\n"), "the answer starts with the symbol count");
    return 0;
}
