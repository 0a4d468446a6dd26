/*
 * Moves records from the queue to Elasticsearch with two tasks. drainLoop gathers batches and
 * passes them through handOff into pending_, from which postLoop takes them one at a time and
 * posts them. mu_ guards pending_, drained_ and running_ once the tasks run, and cv_ signals their
 * changes to both postLoop and Wait. Closing the queue ends drainLoop, which sets drained_, and
 * that lets postLoop end once pending_ is empty.
 */
#include "tessel/esLogUtil/bulkIndexer.h"

#include <rapidjson/document.h>

#include <utility>

#include "tessel/esLogUtil/bulkBody.h"
#include "tessel/taskUtil/taskUtil.h"
#include "tessel/webUtil/post.h"

namespace esLogUtil {

namespace {

/// True when a 2xx _bulk reply says some items were refused.
bool hasItemErrors(const std::string& body) {
    rapidjson::Document doc;
    doc.Parse(body.c_str(), body.size());
    // A reply that is not a JSON object counts as having no item errors, so the batch is taken as
    // sent.
    if (doc.HasParseError() || !doc.IsObject()) return false;
    auto it = doc.FindMember("errors");
    return it != doc.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

/// The URL as messages show it: a password is replaced by ***.
std::string redactUrl(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t at = url.find('@', start);
    if (at == std::string::npos || url.find('/', start) < at) return url;
    size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string shortBody(const std::string& body) {
    constexpr size_t kMax = 200;
    return body.size() <= kMax ? body : body.substr(0, kMax) + "...";
}

}  // namespace

BulkIndexer::BulkIndexer(IndexerSettings settings, LogQueue& queue, std::shared_ptr<FailureReporter> reporter)
    : settings_(std::move(settings)), queue_(queue), reporter_(std::move(reporter)) {}

void BulkIndexer::Start() {
    // Set before either task starts, since each one decrements it when it ends.
    running_ = 2;
    // Each task holds a shared pointer, so the indexer outlives its owner's reference if Wait runs
    // out of time.
    auto self = shared_from_this();
    taskUtil::Go("esLogUtil.drain", [self] { self->drainLoop(); });
    taskUtil::Go("esLogUtil.bulk", [self] { self->postLoop(); });
}

void BulkIndexer::Wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return running_ == 0; });
}

void BulkIndexer::drainLoop() {
    using Clock = LogQueue::Clock;
    // A full batch goes at once; whatever is queued goes at each flushInterval tick,
    // so no record waits longer than that.
    Batch batch;
    batch.reserve(settings_.batchSize);
    Clock::time_point flushAt = Clock::now() + settings_.flushInterval;
    for (;;) {
        const bool open = queue_.PopUntil(batch, settings_.batchSize, flushAt);
        const auto now = Clock::now();
        const bool tick = now >= flushAt;
        // A closed queue also forces the hand-off, so a partly filled last batch goes out before
        // the loop ends.
        if (!batch.empty() && (batch.size() >= settings_.batchSize || tick || !open)) {
            handOff(std::move(batch));
            // A moved-from vector has no specified content, so a fresh one is assigned before it
            // is filled again.
            batch = Batch{};
            batch.reserve(settings_.batchSize);
        }
        // Counted from now rather than from the old deadline, so a late tick is not followed by a
        // burst of catch-up ticks.
        if (tick) flushAt = now + settings_.flushInterval;
        if (!open) break;
    }
    std::lock_guard lk(mu_);
    drained_ = true;
    --running_;
    cv_.notify_all();
}

void BulkIndexer::handOff(Batch batch) {
    size_t dropped = 0;
    {
        std::lock_guard lk(mu_);
        // With 8 batches waiting, a ninth pushes out the oldest. The batch being posted has
        // already left pending_ and does not count.
        if (pending_.size() >= kMaxPendingBatches) {
            dropped = pending_.front().size();
            pending_.pop_front();
        }
        pending_.push_back(std::move(batch));
    }
    // Wait may be blocked on the same cv_, so waking just one waiter could miss the poster.
    cv_.notify_all();
    if (dropped) reporter_->Failure("Elasticsearch is not keeping up", dropped);
}

void BulkIndexer::postLoop() {
    for (;;) {
        Batch batch;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return !pending_.empty() || drained_; });
            // Reached with nothing pending only when drained_ is set; batches still waiting at
            // that point are posted first.
            if (pending_.empty()) break;
            batch = std::move(pending_.front());
            pending_.pop_front();
        }
        // The lock is released by now, so handOff can go on queuing during a slow post.
        if (auto err = post(batch)) reporter_->Failure("bulk indexing failed: " + err.Text(), batch.size());
    }
    std::lock_guard lk(mu_);
    --running_;
    cv_.notify_all();
}

errorUtil::Error BulkIndexer::post(const Batch& batch) {
    std::string body;
    for (const auto& rec : batch) AppendBulkRecord(body, settings_.indexPrefix, rec);
    const webUtil::Header header{{"Content-Type", "application/x-ndjson"}};
    auto transport = webUtil::GetTimeoutTransport(webUtil::NewTransport(), settings_.postTimeoutSeconds);
    errorUtil::Error lastErr;
    for (size_t i = 0; i < settings_.urls.size(); ++i) {
        // With three URLs and currentUrl_ at 2, the order is 2, 0, 1.
        const size_t at = (currentUrl_ + i) % settings_.urls.size();
        auto r = webUtil::PostByteData2(settings_.urls[at] + "/_bulk", body, &header, transport);
        if (r.err) {
            lastErr = r.err;
        } else if (r.statusCode < 200 || r.statusCode > 299) {
            lastErr = errorUtil::Error::Refused("status " + std::to_string(r.statusCode) + " from " +
                                                redactUrl(settings_.urls[at]) + "/_bulk: " + shortBody(r.result));
        } else {
            // The next batch starts at this URL, which avoids trying a dead one first each time.
            currentUrl_ = at;
            // Refused items would be refused again anywhere: report them, do not retry.
            if (hasItemErrors(r.result))
                reporter_->Failure("Elasticsearch refused some records: " + shortBody(r.result), 0);
            return {};
        }
    }
    return lastErr;
}

}  // namespace esLogUtil
