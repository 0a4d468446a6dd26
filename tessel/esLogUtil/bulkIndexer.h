// The indexer side of the sink: one task drains logChan into batches, another posts them to _bulk.
// Draining never waits on the network, so a slow or dead Elasticsearch never holds up logging;
// batches that cannot be sent in time are dropped and reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/errorUtil/error.h"
#include "tessel/esLogUtil/esLog.h"
#include "tessel/esLogUtil/esLogUtil.h"
#include "tessel/esLogUtil/failureReporter.h"
#include "tessel/esLogUtil/logChan.h"

namespace esLogUtil {

using LogQueue = BoundedQueue<EsLog>;

class BulkIndexer : public std::enable_shared_from_this<BulkIndexer> {
public:
    /// Batches waiting for the poster beyond this are dropped, oldest first.
    static constexpr size_t kMaxPendingBatches = 8;

    BulkIndexer(IndexerSettings settings, LogQueue& queue, std::shared_ptr<FailureReporter> reporter);

    /// Starts the drain and post tasks.
    void Start();
    /// After the queue was closed: waits at most limit for both tasks to send what is left and end.
    void Wait(std::chrono::milliseconds limit);

private:
    using Batch = std::vector<EsLog>;

    void drainLoop();
    void postLoop();
    void handOff(Batch batch);
    /// Posts one batch, trying each URL from the last good one on; the error of the last try when
    /// all fail (a status other than 2xx is refused).
    errorUtil::Error post(const Batch& batch);

    IndexerSettings settings_;
    LogQueue& queue_;
    std::shared_ptr<FailureReporter> reporter_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Batch> pending_;
    bool drained_ = false;   // the drain task has ended: no more batches
    int running_ = 0;        // tasks not yet ended
    size_t currentUrl_ = 0;  // used by the post task only
};

}  // namespace esLogUtil
