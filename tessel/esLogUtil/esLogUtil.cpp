#include "tessel/esLogUtil/esLogUtil.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "tessel/esLogUtil/bulkIndexer.h"
#include "tessel/stdLogUtil/stdLogUtil.h"

namespace esLogUtil {

namespace {

// Package state. Logging tasks read indexerAttached and isStop without a lock; attaching and
// stopping are rare and serialised by indexerMutex.
// Never destroyed: the indexer's tasks may still be using it while the process exits.
LogQueue& logChan() {
    static LogQueue* q = new LogQueue(kLogChanCapacity);
    return *q;
}
std::atomic<bool> indexerAttached{false};
std::atomic<bool> isStop{false};
// Never set in these services, so every record's InnerId is empty.
const std::string strServerGroupId;

std::mutex indexerMutex;
std::shared_ptr<BulkIndexer> indexer;
std::string defaultIndexPrefix = "log";

constexpr std::chrono::seconds kExitFlushLimit{2};

void stopAtExit() { StopIndexer(kExitFlushLimit); }

std::shared_ptr<FailureReporter> reporter() {
    static auto r = std::make_shared<FailureReporter>();
    return r;
}

// logPool: one reusable record per logging task, so building a record allocates nothing
// once the task's longest line fits. The record never leaves its task; the queue gets a copy.
thread_local EsLog logPool;

EsLog& newEsLog(std::string&& logType, std::string&& msg, const std::string& innerId) {
    EsLog& rec = logPool;
    rec.CrTime = std::chrono::system_clock::now();
    rec.LogType = std::move(logType);
    rec.Message = std::move(msg);
    rec.InnerId = innerId;
    return rec;
}

EsLog& newEsLog(std::string&& logType, std::string_view msg, const std::string& innerId) {
    EsLog& rec = logPool;
    rec.CrTime = std::chrono::system_clock::now();
    rec.LogType = std::move(logType);
    rec.Message.assign(msg);
    rec.InnerId = innerId;
    return rec;
}

EsLog& buildLog(std::string logType, std::string_view format, const logUtil::Args& args) {
    if (args.empty()) return newEsLog(std::move(logType), format, strServerGroupId);
    return newEsLog(std::move(logType), fmtUtil::Sprintf(format, args), strServerGroupId);
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

std::vector<std::string> splitUrls(std::string_view esUrls) {
    std::vector<std::string> urls;
    for (int entry = 1; !esUrls.empty(); ++entry) {
        size_t comma = esUrls.find(',');
        std::string url = trim(esUrls.substr(0, comma));
        while (!url.empty() && url.back() == '/') url.pop_back();
        // The entry itself is not shown: it may carry a password.
        if (url.starts_with("http://") || url.starts_with("https://"))
            urls.push_back(std::move(url));
        else if (!url.empty())
            std::fprintf(stderr, "esLogUtil: es_urls entry %d is not an http:// or https:// URL; ignored\n", entry);
        if (comma == std::string_view::npos) break;
        esUrls.remove_prefix(comma + 1);
    }
    return urls;
}

}  // namespace

void Init(std::string_view serviceName) {
    std::lock_guard lk(indexerMutex);
    defaultIndexPrefix = std::string(serviceName) + "-log";
    logChan();
}

std::string DefaultIndexPrefix() {
    std::lock_guard lk(indexerMutex);
    return defaultIndexPrefix;
}

bool Start(std::string_view esUrls, std::string_view indexPrefix) {
    IndexerSettings settings;
    settings.urls = splitUrls(esUrls);
    settings.indexPrefix = trim(indexPrefix);
    if (!AttachIndexer(std::move(settings))) return false;
    // A process that ends through exit() or a start-up abort still ships its last lines, within a bound.
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(stopAtExit);
        stdLogUtil::AddBeforeFatal(stopAtExit);
    });
    return true;
}

bool AttachIndexer(IndexerSettings settings) {
    if (settings.urls.empty()) return false;
    std::lock_guard lk(indexerMutex);
    if (indexer) return false;
    if (settings.indexPrefix.empty()) settings.indexPrefix = defaultIndexPrefix;
    if (settings.batchSize == 0) settings.batchSize = 1;
    logChan().Reopen();
    indexer = std::make_shared<BulkIndexer>(std::move(settings), logChan(), reporter());
    indexer->Start();
    isStop = false;
    indexerAttached = true;
    return true;
}

void StopIndexer(std::chrono::milliseconds limit) {
    std::lock_guard lk(indexerMutex);
    if (!indexer) return;
    isStop = true;
    logChan().Close();
    indexer->Wait(limit);
    indexerAttached = false;
    indexer.reset();
}

void NormalLog(std::string_view logInfo, logUtil::LogType level) { NormalLogArgs(logInfo, level, {}); }

void NormalLogArgs(std::string_view format, logUtil::LogType level, const logUtil::Args& args) {
    EsLog& rec = buildLog(logUtil::String(level), format, args);
    // Without an indexer (the services' normal case) the record is simply dropped.
    if (!isStop.load(std::memory_order_relaxed) && indexerAttached.load(std::memory_order_acquire))
        logChan().Push(rec);
}

size_t QueueLength() { return logChan().Size(); }

}  // namespace esLogUtil
