// The Elasticsearch hand-off of the log front, against spdlog's asynchronous logger enqueue, in
// the same run. Caller cost only, in bursts that fit both queues (between bursts the consumers
// drain, untimed):
//  - no indexer (the services' normal case): the record is built and dropped;
//  - indexer attached: the record is copied into logChan for the drain task. Its endpoint
//    refuses connections; the drain task never waits on the network, so that costs nothing here;
//  - peer: spdlog's async_logger handing the same message to its thread pool (null sink).
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tessel/esLogUtil/esLogUtil.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kBurst = 1000;  // below both queues' capacity; two whole indexer batches
const char kMsg[] = "2024-05-01 order 123456 settled for player 998877, amount 12.50, channel wechat";

void waitUntil(auto done) {
    while (!done()) std::this_thread::sleep_for(100us);
}

void BM_HandOff_NoIndexer(benchmark::State& state) {
    for (auto _ : state)
        for (int64_t i = 0; i < kBurst; ++i) esLogUtil::NormalLog(kMsg, logUtil::LogType::Error);
    state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_HandOff_Indexer(benchmark::State& state) {
    esLogUtil::IndexerSettings s;
    s.urls = {"http://127.0.0.1:1"};  // refused at once
    s.indexPrefix = "bench";
    esLogUtil::AttachIndexer(s);
    for (auto _ : state) {
        for (int64_t i = 0; i < kBurst; ++i) esLogUtil::NormalLog(kMsg, logUtil::LogType::Error);
        state.PauseTiming();
        waitUntil([] { return esLogUtil::QueueLength() == 0; });
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    esLogUtil::StopIndexer(5s);
}

class CountingNullSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<int64_t> handled{0};

protected:
    void sink_it_(const spdlog::details::log_msg&) override { handled.fetch_add(1, std::memory_order_relaxed); }
    void flush_() override {}
};

void BM_HandOff_Spdlog(benchmark::State& state) {
    static auto sink = std::make_shared<CountingNullSink>();
    static auto pool = std::make_shared<spdlog::details::thread_pool>(esLogUtil::kLogChanCapacity, 1);
    static auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    int64_t sent = sink->handled;
    for (auto _ : state) {
        for (int64_t i = 0; i < kBurst; ++i) logger->error(kMsg);
        sent += kBurst;
        state.PauseTiming();
        waitUntil([&] { return sink->handled >= sent; });
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

}  // namespace

BENCHMARK(BM_HandOff_NoIndexer);
BENCHMARK(BM_HandOff_Indexer);
BENCHMARK(BM_HandOff_Spdlog);

BENCHMARK_MAIN();
