/*
 * Serves a trace by checking the requested duration, taking the profile slot, letting spans
 * collect while a timer runs and returning them as JSON. The wait suspends the coroutine without
 * blocking its thread, which stays free to run the work being traced.
 */
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessel/pprofUtil/pages.h"
#include "tessel/pprofUtil/trace.h"

namespace pprofUtil {

namespace http = boost::beast::http;

boost::asio::awaitable<Response> ServeTrace(const Request& req) {
    const auto seconds = ProfileSeconds(Target(req), 1, kMaxProfileSeconds);
    if (!seconds.Ok()) co_return ErrorResponse(req, http::status::bad_request, seconds.Err().Text());
    auto slot = ProfileSlot::TryAcquire();
    if (!slot) co_return ErrorResponse(req, http::status::internal_server_error, kProfileBusy);

    // Declared after slot and so destroyed before it: the trace has ended by the time another
    // request can take the slot, even if the wait throws.
    TraceCollection collection;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(seconds.Value()));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return MakeResponse(req, http::status::ok, "application/json", collection.Finish());
}

}  // namespace pprofUtil
