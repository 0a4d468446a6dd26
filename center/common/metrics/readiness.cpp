#include "center/common/metrics/readiness.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stringUtil/forLog.h"
#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/taskUtil.h"

namespace metrics {

using Clock = std::chrono::steady_clock;

// One slow check on a thread of its own: one run at a time, the newest answer kept.
struct ReadinessProbe::Worker {
    Check check;
    std::mutex mu;
    std::condition_variable wanted;
    bool requested = false;
    bool running = false;
    bool stop = false;
    Clock::time_point doneAt{};
    errorUtil::Error result;  // of the run that ended at doneAt

    // Asks for a run unless one is under way; the caller then waits for doneAt > asked.
    void Request() {
        std::lock_guard lk(mu);
        if (running || requested) return;
        requested = true;
        wanted.notify_one();
    }

    void Loop() {
        std::unique_lock lk(mu);
        for (;;) {
            wanted.wait(lk, [&] { return requested || stop; });
            if (stop) return;
            requested = false;
            running = true;
            lk.unlock();
            errorUtil::Error r;
            try {
                r = check.run();
            } catch (const std::exception& e) {
                r = errorUtil::Error::Unreachable(e.what());
            } catch (...) {
                r = errorUtil::Error::Unreachable("unknown fault");
            }
            lk.lock();
            running = false;
            result = std::move(r);
            doneAt = Clock::now();
        }
    }
};

ReadinessProbe::ReadinessProbe(std::vector<Check> checks, std::chrono::milliseconds timeout,
                               std::chrono::milliseconds cacheFor)
    : timeout_(timeout), cacheFor_(cacheFor) {
    for (auto& c : checks) {
        if (!c.slow) {
            inline_.push_back(std::move(c));
            continue;
        }
        auto w = std::make_shared<Worker>();
        w->check = std::move(c);
        workers_.push_back(w);
        taskUtil::Go("ready-" + w->check.name, [w] { w->Loop(); });
    }
}

ReadinessProbe::~ReadinessProbe() {
    for (auto& w : workers_) {
        std::lock_guard lk(w->mu);
        w->stop = true;
        w->wanted.notify_one();
    }
}

Readiness ReadinessProbe::Collect(Clock::time_point asked) {
    Readiness r;
    std::vector<std::pair<std::string, std::string>> reasons;  // detailed, for the log
    for (const auto& c : inline_) {
        if (auto why = c.run()) {
            r.failed[c.name] = why.Text();
            reasons.emplace_back(c.name, why.Text());
        }
    }
    for (const auto& w : workers_) {
        std::lock_guard lk(w->mu);
        if (w->doneAt < asked) {
            r.failed[w->check.name] = "no answer within " + std::to_string(timeout_.count()) + " ms";
            reasons.emplace_back(w->check.name, r.failed[w->check.name]);
        } else if (w->result) {
            // The body says only that it failed: a database's error text is for the log.
            r.failed[w->check.name] = "error";
            reasons.emplace_back(w->check.name, w->result.Text());
        }
    }
    r.ready = r.failed.empty();
    LogChange(r, reasons);
    return r;
}

void ReadinessProbe::LogChange(const Readiness& r, const std::vector<std::pair<std::string, std::string>>& reasons) {
    // Only changes are logged: a prober asks every second.
    if (lastReady_ == r.ready) return;
    bool first = !lastReady_;
    lastReady_ = r.ready;
    if (r.ready) {
        if (!first) logUtilPlus::InfoLog("%s", "Ready again: every dependency answers");
        return;
    }
    std::string text;
    for (const auto& [name, why] : reasons) text += (text.empty() ? "" : "; ") + name + ": " + why;
    logUtilPlus::WarnLog("Not ready: %s", stringUtil::ForLog(text));
}

boost::asio::awaitable<Readiness> ReadinessProbe::Evaluate() {
    const Clock::time_point asked = Clock::now();
    if (auto r = FromCache(asked)) co_return *r;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!AllDone(asked) && Clock::now() < asked + timeout_) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return Finish(asked);
}

Readiness ReadinessProbe::EvaluateNow() {
    const Clock::time_point asked = Clock::now();
    if (auto r = FromCache(asked)) return *r;
    while (!AllDone(asked) && Clock::now() < asked + timeout_) {
        // On a server fiber only the fiber waits; elsewhere the thread does.
        if (taskUtil::CanWaitFd()) taskUtil::WaitFd(-1, 0, 2);
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Finish(asked);
}

std::optional<Readiness> ReadinessProbe::FromCache(Clock::time_point asked) {
    {
        std::lock_guard lk(mu_);
        if (cached_ && asked - cachedAt_ < cacheFor_) return cached_;
    }
    for (const auto& w : workers_) w->Request();
    return std::nullopt;
}

// A run counts when it ended after the question; one started a little earlier is as good.
bool ReadinessProbe::AllDone(Clock::time_point asked) {
    for (const auto& w : workers_) {
        std::lock_guard lk(w->mu);
        if (w->doneAt < asked) return false;
    }
    return true;
}

Readiness ReadinessProbe::Finish(Clock::time_point asked) {
    std::lock_guard lk(mu_);
    Readiness r = Collect(asked);
    cached_ = r;
    cachedAt_ = asked;
    return r;
}

std::string ReadinessProbe::Json(const Readiness& r) {
    if (r.ready) return "{\"status\":\"ready\"}\n";
    std::string out = "{\"status\":\"unavailable\",\"failed\":{";
    bool first = true;
    for (const auto& [name, why] : r.failed) {
        if (!first) out += ',';
        first = false;
        // Names and reasons are our own fixed texts: nothing to escape.
        out += "\"" + name + "\":\"" + why + "\"";
    }
    out += "}}\n";
    return out;
}

}  // namespace metrics
