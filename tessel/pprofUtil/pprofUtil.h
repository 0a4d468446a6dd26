// Runtime profiler pages under /debug/pprof/ (gperftools CPU profiles, tcmalloc heap
// samples, symbol lookup, command line) and request-span traces in Chrome trace-event JSON.
#pragma once

#include <utility>  // before Asio: g++ 12 with Boost 1.74 awaitables needs it first

#include <atomic>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace pprofUtil {

/// Start-up, first thing in main: lets tcmalloc's heap sampling (TCMALLOC_SAMPLE_PARAMETER)
/// see the main thread's allocations too. Does nothing when tcmalloc is not the allocator.
void Init();

/// Answers any target under /debug/pprof/. Profile and trace waits are asynchronous
/// (a timer on the calling coroutine's executor); only one of them runs at a time.
boost::asio::awaitable<boost::beast::http::response<boost::beast::http::string_body>> Serve(
    const boost::beast::http::request<boost::beast::http::string_body>& req);

namespace detail {
// Number of the trace being collected, 0 when none: the one load an idle Span costs.
extern std::atomic<uint64_t> g_traceGeneration;
}  // namespace detail

/// Marks one piece of work (a request) in the trace being collected, if any.
/// While no trace is collected it costs one relaxed atomic load.
class Span {
public:
    Span(const char* name, std::string_view detail) {
        if (const uint64_t generation = detail::g_traceGeneration.load(std::memory_order_relaxed))
            Begin(generation, name, detail);
    }
    ~Span() {
        if (active_) End();
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    struct Active;
    void Begin(uint64_t generation, const char* name, std::string_view detail) noexcept;
    void End() noexcept;

    Active* active_ = nullptr;  // only while a trace is collected
};

}  // namespace pprofUtil
