// velmora's metrics: requests by module, operation and result code, their durations, requests in
// progress, active logins; and its operator pages on the web address.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace httpUtil { class Request; class ResponseWriter; class ServeMux; }

namespace metrics {

/// Start-up, for each registered API operation: its own label values. Every other module or
/// operation name a caller sends is counted as "other", so callers cannot grow the label set.
void KnownOperation(std::string_view module, std::string_view operation);

/// Counts one request of the front for as long as it lives: in progress from construction; at
/// destruction its duration and its result code, read from the reply's envelope.
class RequestObserver {
public:
    RequestObserver(const httpUtil::ResponseWriter& w, const httpUtil::Request& r);
    ~RequestObserver();
    RequestObserver(const RequestObserver&) = delete;
    RequestObserver& operator=(const RequestObserver&) = delete;

private:
    const httpUtil::ResponseWriter& w_;
    const httpUtil::Request& r_;
    std::chrono::steady_clock::time_point start_;
};

/// Start-up of the web server: the common families, /healthz, /readyz (admin database and Redis,
/// 1 s each) and /metrics on mux, admitted like the profiler pages. activeLogins: the token
/// table's count of unexpired logins, read at scrape time.
void MountVelmora(httpUtil::ServeMux& mux, std::function<std::optional<size_t>()> activeLogins);

/// The result-code label of a reply body: the envelope's Code, "other" for a code outside the
/// result statuses, "none" for a reply that is not an envelope, "empty" for an empty one.
std::string_view CodeLabel(std::string_view body);

}  // namespace metrics
