// The log front against spdlog's asynchronous file logger, in the same run:
//  - caller cost: the time one ErrorLog call takes in the calling task, measured in bursts
//    that fit the queues (between bursts the writers drain, untimed);
//  - sustained rate: entries per second from the callers until they are in the file.
// Both write the same bytes per entry (time stamp, "---->", message, 54 hyphens) to a file
// under a temporary directory.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tessel/logUtil/impl-localfile/logger.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kBurst = 4096;          // below both queues' capacity
constexpr int64_t kSustained = 200000;    // entries per iteration of the rate benchmarks
constexpr size_t kSpdlogQueue = 10240;    // the same bound as ours

const std::string& benchDir() {
    // Never destroyed: the exit handler that removes the directory still reads it.
    static const std::string* dir = [] {
        char tmpl[] = "/tmp/log_bench_XXXXXX";
        auto* d = new std::string(mkdtemp(tmpl));
        std::atexit([] { std::filesystem::remove_all(benchDir()); });
        return d;
    }();
    return *dir;
}

// Our side: the front with the file writer as its only sink, as the services run it.
localfile::Logger& ours() {
    static std::shared_ptr<localfile::Logger> logger = [] {
        auto l = localfile::NewLogger();
        l->SetLogPath(benchDir() + "/LOG");
        logUtil::AddLog(l);
        return l;
    }();
    return *logger;
}

// spdlog's file sink plus a count of handled entries, so the benchmark knows when all are written.
class CountingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CountingFileSink(const std::string& path) { file_.open(path, true); }
    std::atomic<int64_t> handled{0};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        file_.write(formatted);
        handled.fetch_add(1, std::memory_order_release);
    }
    void flush_() override { file_.flush(); }

private:
    spdlog::details::file_helper file_;
};

struct Peer {
    Peer() {
        spdlog::init_thread_pool(kSpdlogQueue, 1);
        sink = std::make_shared<CountingFileSink>(benchDir() + "/spdlog.txt");
        logger = std::make_shared<spdlog::async_logger>("peer", sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
        logger->set_pattern("%Y-%m-%d %H:%M:%S---->\n%v\n------------------------------------------------------",
                            spdlog::pattern_time_type::local);
    }
    std::shared_ptr<CountingFileSink> sink;
    std::shared_ptr<spdlog::async_logger> logger;
    std::atomic<int64_t> logged{0};

    void waitWritten() {
        while (sink->handled.load(std::memory_order_acquire) < logged.load()) std::this_thread::sleep_for(50us);
    }
};

Peer& peer() {
    static Peer p;
    return p;
}

void BM_CallerCost_Ours(benchmark::State& state) {
    auto& logger = ours();
    int64_t i = 0;
    for (auto _ : state) {
        logUtilPlus::ErrorLog("x=%d name=%s", i, "abc");
        if (++i % kBurst == 0) {
            state.PauseTiming();
            logger.WaitWritten(60s);
            state.ResumeTiming();
        }
    }
    logger.WaitWritten(60s);
}

void BM_CallerCost_Spdlog(benchmark::State& state) {
    auto& p = peer();
    int64_t i = 0;
    for (auto _ : state) {
        p.logger->error("x={} name={}", i, "abc");
        p.logged.fetch_add(1, std::memory_order_relaxed);
        if (++i % kBurst == 0) {
            state.PauseTiming();
            p.waitWritten();
            state.ResumeTiming();
        }
    }
    p.waitWritten();
}

// Each of the state's threads logs its share; the iteration ends when all entries are on file.
void BM_Sustained_Ours(benchmark::State& state) {
    auto& logger = ours();
    const int64_t perThread = kSustained / state.threads();
    for (auto _ : state) {
        for (int64_t i = 0; i < perThread; ++i) logUtilPlus::ErrorLog("x=%d name=%s", i, "abc");
        logger.WaitWritten(60s);
    }
    state.SetItemsProcessed(state.iterations() * perThread);
}

void BM_Sustained_Spdlog(benchmark::State& state) {
    auto& p = peer();
    const int64_t perThread = kSustained / state.threads();
    for (auto _ : state) {
        for (int64_t i = 0; i < perThread; ++i) {
            p.logger->error("x={} name={}", i, "abc");
            p.logged.fetch_add(1, std::memory_order_relaxed);
        }
        p.waitWritten();
    }
    state.SetItemsProcessed(state.iterations() * perThread);
}

}  // namespace

BENCHMARK(BM_CallerCost_Ours);
BENCHMARK(BM_CallerCost_Spdlog);
BENCHMARK(BM_Sustained_Ours)->Threads(1)->Threads(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sustained_Spdlog)->Threads(1)->Threads(2)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
