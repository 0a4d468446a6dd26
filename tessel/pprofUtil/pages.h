// The individual profiler pages and the helpers they share (package-internal).
#pragma once

#include <utility>  // before Asio (see pprofUtil.h)

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tessel/errorUtil/error.h"

namespace pprofUtil {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
/// Longest CPU profile or trace one request may ask for, in seconds.
inline constexpr int kMaxProfileSeconds = 120;

/// The raw request target (path and query as sent).
inline std::string_view Target(const Request& req) {
    return {req.target().data(), req.target().size()};
}

/// A finished reply with Content-Length and the request's version and keep-alive.
Response MakeResponse(const Request& req, boost::beast::http::status status, std::string_view contentType,
                      std::string body);
/// A plain-text error reply; the message gets a line end.
Response ErrorResponse(const Request& req, boost::beast::http::status status, std::string_view message);

/// The raw value of a query parameter of the target, if present.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view key);

/// Seconds of a timed profile: the "seconds" parameter (whole seconds, 1 or more), the
/// default when absent or empty, at most maxSeconds. Invalid, saying what to give, on a bad value.
errorUtil::Result<int> ProfileSeconds(std::string_view target, int defaultSeconds, int maxSeconds);

/// The slot that lets one CPU profile or trace run at a time; released on destruction.
class ProfileSlot {
public:
    static std::optional<ProfileSlot> TryAcquire();
    ProfileSlot(ProfileSlot&& other) noexcept : owned_(std::exchange(other.owned_, false)) {}
    ProfileSlot(const ProfileSlot&) = delete;
    ProfileSlot& operator=(const ProfileSlot&) = delete;
    ProfileSlot& operator=(ProfileSlot&&) = delete;
    ~ProfileSlot();

private:
    ProfileSlot() : owned_(true) {}
    bool owned_;
};
inline constexpr std::string_view kProfileBusy = "a profile is already being collected";

Response ServeIndex(const Request& req);
Response ServeCmdline(const Request& req);
Response ServeHeap(const Request& req);
Response ServeSymbol(const Request& req);
boost::asio::awaitable<Response> ServeCpuProfile(const Request& req);
boost::asio::awaitable<Response> ServeTrace(const Request& req);

}  // namespace pprofUtil
