// Readiness: named checks, each answered within a bound, the whole result kept for a short while
// so that a busy prober costs the databases nothing.
#pragma once

#include <utility>  // before Asio: g++ 12 with Boost 1.74 awaitables needs it first

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tessel/errorUtil/error.h"

namespace metrics {

struct Check {
    std::string name;  // shown in the 503 body: "admin_db", "redis", "broker", ...
    /// None when the dependency answers; otherwise why not (logged, not shown).
    std::function<errorUtil::Error()> run;
    /// Runs on a thread of its own and is given `timeout` to answer; false: runs inline (a flag
    /// read, no waiting).
    bool slow = true;
};

struct Readiness {
    bool ready = false;
    std::map<std::string, std::string> failed;  // check name -> short reason for the body
};

class ReadinessProbe {
public:
    ReadinessProbe(std::vector<Check> checks, std::chrono::milliseconds timeout, std::chrono::milliseconds cacheFor);
    ~ReadinessProbe();

    /// The current readiness: the cached one while it is younger than cacheFor, otherwise the
    /// checks run again (a slow check still running from before is not started twice); a
    /// slow check without an answer within timeout has failed. Waits on a timer, not a thread.
    boost::asio::awaitable<Readiness> Evaluate();
    /// The same for a caller that is no coroutine: on a server fiber the fiber parks while the
    /// checks run, elsewhere the thread waits.
    Readiness EvaluateNow();

    /// The body of a reply: {"status":"ready"} or {"status":"unavailable","failed":{...}}.
    static std::string Json(const Readiness& r);

private:
    struct Worker;
    Readiness Collect(std::chrono::steady_clock::time_point asked);
    std::optional<Readiness> FromCache(std::chrono::steady_clock::time_point asked);
    bool AllDone(std::chrono::steady_clock::time_point asked);
    Readiness Finish(std::chrono::steady_clock::time_point asked);
    void LogChange(const Readiness& r, const std::vector<std::pair<std::string, std::string>>& reasons);

    std::vector<Check> inline_;
    std::vector<std::shared_ptr<Worker>> workers_;
    const std::chrono::milliseconds timeout_, cacheFor_;
    std::mutex mu_;
    std::optional<Readiness> cached_;
    std::chrono::steady_clock::time_point cachedAt_{};
    std::optional<bool> lastReady_;  // for logging changes only
};

}  // namespace metrics
