// Request spans while no trace is collected, against an empty loop and a bare relaxed load;
// and a request-like allocation load that heap_sampling_bench.sh runs with and without
// tcmalloc's heap sampling.
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tessel/pprofUtil/pprofUtil.h"
#include "tessel/pprofUtil/trace.h"

namespace {

void BM_EmptyLoop(benchmark::State& state) {
    for (auto _ : state) benchmark::ClobberMemory();
}
BENCHMARK(BM_EmptyLoop);

std::atomic<uint64_t> g_flag{0};
void BM_RelaxedLoad(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_flag.load(std::memory_order_relaxed));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RelaxedLoad);

void BM_SpanIdle(benchmark::State& state) {
    const std::string target = "/AdminApi/Login?with=a-target-longer-than-the-small-string-buffer";
    for (auto _ : state) {
        pprofUtil::Span span("request", target);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SpanIdle);

void BM_SpanTracing(benchmark::State& state) {
    const std::string target = "/AdminApi/Login?with=a-target-longer-than-the-small-string-buffer";
    auto collection = std::make_unique<pprofUtil::TraceCollection>();
    uint64_t n = 0;
    for (auto _ : state) {
        if (++n % 100000 == 0) {  // stay below the span cap
            state.PauseTiming();
            collection.reset();
            collection = std::make_unique<pprofUtil::TraceCollection>();
            state.ResumeTiming();
        }
        pprofUtil::Span span("request", target);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SpanTracing);

// What one API request allocates, roughly: target, headers, body, decoded parameters, reply.
void BM_RequestAllocations(benchmark::State& state) {
    // Long-lived data of a running service (tables, caches), allocated once per process.
    static const auto live = [] {
        auto blocks = std::make_unique<std::vector<std::string>>();
        for (int i = 0; i < 200000; ++i) blocks->emplace_back(200 + i % 100, 'L');
        return blocks;
    }();
    benchmark::DoNotOptimize(live.get());
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        std::string target = "/AdminApi/Get?request=" + std::to_string(i);
        std::map<std::string, std::string> headers;
        for (int h = 0; h < 12; ++h) headers.emplace("X-Header-Name-" + std::to_string(h), std::string(30, 'v'));
        std::string body(512 + i % 4096, 'b');
        std::vector<std::string> params;
        for (int p = 0; p < 8; ++p) params.emplace_back(24 + p, 'p');
        std::string reply;
        for (const auto& p : params) reply += p;
        benchmark::DoNotOptimize(target.data());
        benchmark::DoNotOptimize(body.data());
        benchmark::DoNotOptimize(reply.data());
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["maxrss_kib"] = static_cast<double>(usage.ru_maxrss);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestAllocations);

}  // namespace

int main(int argc, char** argv) {
    pprofUtil::Init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
