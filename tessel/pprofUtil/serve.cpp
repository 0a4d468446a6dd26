/*
 * Routes a request by its path to the page that answers it. The query is cut off first and left to
 * the handlers, which read it from the request. Quick pages are answered at once, while the CPU
 * profile and the trace are awaited. The request is held by reference throughout, so the caller
 * must keep it alive until the coroutine completes.
 */
#include "tessel/pprofUtil/pprofUtil.h"

#include <boost/beast/http/field.hpp>

#include "tessel/pprofUtil/pages.h"

namespace pprofUtil {

namespace http = boost::beast::http;

namespace {
constexpr std::string_view kRoot = "/debug/pprof/";
}  // namespace

boost::asio::awaitable<Response> Serve(const Request& req) {
    const std::string_view target = Target(req);
    const std::string_view path = target.substr(0, target.find('?'));

    // Compares with the root minus its last slash.
    if (path == kRoot.substr(0, kRoot.size() - 1)) {
        // Relative links of the index only work below the trailing slash.
        Response res = MakeResponse(req, http::status::moved_permanently, kTextPlain, "");
        res.set(http::field::location, boost::beast::string_view(kRoot.data(), kRoot.size()));
        co_return res;
    }
    if (!path.starts_with(kRoot)) co_return ErrorResponse(req, http::status::not_found, "Unknown profile");

    const std::string_view name = path.substr(kRoot.size());
    if (name.empty()) co_return ServeIndex(req);
    if (name == "cmdline") co_return ServeCmdline(req);
    if (name == "heap") co_return ServeHeap(req);
    if (name == "symbol") co_return ServeSymbol(req);
    if (name == "profile") co_return co_await ServeCpuProfile(req);
    if (name == "trace") co_return co_await ServeTrace(req);
    co_return ErrorResponse(req, http::status::not_found, "Unknown profile");
}

}  // namespace pprofUtil
