/*
 * Builds the replies, reads query parameters and keeps the one-at-a-time slot that the profiler
 * pages share. Error replies go through MakeResponse, so they carry the same headers as good ones.
 * The slot is a process-wide flag owned by a movable object, so it is freed on each way out of a
 * handler.
 */
#include "tessel/pprofUtil/pages.h"

#include <atomic>
#include <charconv>

#include <boost/beast/http/field.hpp>

namespace pprofUtil {

namespace http = boost::beast::http;

Response MakeResponse(const Request& req, http::status status, std::string_view contentType, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, boost::beast::string_view(contentType.data(), contentType.size()));
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Must follow the body, whose size it turns into Content-Length.
    res.prepare_payload();
    return res;
}

Response ErrorResponse(const Request& req, http::status status, std::string_view message) {
    std::string body(message);
    body += '\n';
    return MakeResponse(req, status, kTextPlain, std::move(body));
}

std::optional<std::string_view> QueryValue(std::string_view target, std::string_view key) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // The first match wins. A key without "=" counts as present but empty. The view points
        // into target and is not percent-decoded.
        if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

errorUtil::Result<int> ProfileSeconds(std::string_view target, int defaultSeconds, int maxSeconds) {
    const auto raw = QueryValue(target, "seconds");
    if (!raw || raw->empty()) return defaultSeconds;
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), seconds);
    const bool whole = end == raw->data() + raw->size();
    // On overflow from_chars still consumes all the digits, so 99999999999999999999 is whole and
    // gets capped, while the same number with a minus sign falls through to the error.
    const bool huge = ec == std::errc::result_out_of_range && raw->front() != '-';
    if (whole && (huge || (ec == std::errc{} && seconds > maxSeconds))) return maxSeconds;
    if (!whole || ec != std::errc{} || seconds < 1)
        return errorUtil::Error::Invalid("invalid seconds \"" + std::string(*raw) +
                                         "\": give a whole number of seconds from 1 to " + std::to_string(maxSeconds));
    return static_cast<int>(seconds);
}

namespace {
std::atomic<bool> g_profileBusy{false};
}  // namespace

std::optional<ProfileSlot> ProfileSlot::TryAcquire() {
    // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
    // just one sees false.
    if (g_profileBusy.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
    // Moving the temporary into the optional clears its owned_, so its destructor leaves the flag
    // set.
    return ProfileSlot{};
}

ProfileSlot::~ProfileSlot() {
    if (owned_) g_profileBusy.store(false, std::memory_order_release);
}

}  // namespace pprofUtil
