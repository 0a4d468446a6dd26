// Indexer failures go to standard error, at most once per period, so a dead Elasticsearch
// cannot flood the console. (They cannot go through the log front: it feeds this sink.)
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace esLogUtil {

class FailureReporter {
public:
    using Clock = std::chrono::steady_clock;
    using Print = std::function<void(const std::string&)>;

    /// print defaults to one line on standard error.
    explicit FailureReporter(std::chrono::seconds period = std::chrono::seconds(60), Print print = nullptr);

    /// Notes a failure that cost dropped records; prints it unless a line went out within the period.
    /// Suppressed failures are summed into the next line.
    void Failure(const std::string& what, size_t dropped, Clock::time_point now = Clock::now());

private:
    std::mutex mu_;
    std::chrono::seconds period_;
    Print print_;
    std::optional<Clock::time_point> last_;
    size_t suppressedFailures_ = 0;
    size_t suppressedDropped_ = 0;
};

}  // namespace esLogUtil
