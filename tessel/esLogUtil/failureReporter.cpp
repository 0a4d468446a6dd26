/*
 * Limits failure messages to one per period by comparing the given time with that of the last
 * printed line, and adds the counts held back in between to the next one.
 */
#include "tessel/esLogUtil/failureReporter.h"

#include <cstdio>
#include <utility>

namespace esLogUtil {

FailureReporter::FailureReporter(std::chrono::seconds period, Print print)
    : period_(period), print_(std::move(print)) {
    if (!print_) print_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

void FailureReporter::Failure(const std::string& what, size_t dropped, Clock::time_point now) {
    std::string line;
    {
        std::lock_guard lk(mu_);
        // last_ is empty before the first failure, which is therefore printed at once.
        if (last_ && now - *last_ < period_) {
            ++suppressedFailures_;
            suppressedDropped_ += dropped;
            return;
        }
        line = "esLogUtil: " + what + "; " + std::to_string(dropped) + " log records dropped";
        if (suppressedFailures_ > 0)
            line += " (and " + std::to_string(suppressedFailures_) + " more failures, " +
                    std::to_string(suppressedDropped_) + " records dropped, since the last report)";
        last_ = now;
        suppressedFailures_ = suppressedDropped_ = 0;
    }
    // Called without the lock, so a slow print does not hold up other threads that report
    // failures.
    print_(line);
}

}  // namespace esLogUtil
