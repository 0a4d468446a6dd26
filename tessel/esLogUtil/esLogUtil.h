// The Elasticsearch log sink: every log line of the front becomes a record for the indexer.
// Without configured addresses no indexer is attached and every record is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/esLogUtil/esLog.h"
#include "tessel/logUtil/logUtil.h"

namespace esLogUtil {

/// Capacity of logChan: logging tasks wait only when this many records are queued.
inline constexpr size_t kLogChanCapacity = 2048;

/// Start-up: names the service, whose default index prefix is "<serviceName>-log".
void Init(std::string_view serviceName);

/// Where and how the bulk indexer sends records.
struct IndexerSettings {
    std::vector<std::string> urls;  // base URLs, tried in order; "<url>/_bulk" is posted to
    std::string indexPrefix;        // index "<indexPrefix>-YYYY.MM.DD"
    size_t batchSize = 500;
    std::chrono::milliseconds flushInterval{1000};
    int postTimeoutSeconds = 10;
};

/// Start-up, once the configuration is read: attaches the bulk indexer when esUrls holds one or
/// more comma-separated base URLs. An empty indexPrefix means the service's default.
/// Returns whether an indexer is attached.
bool Start(std::string_view esUrls, std::string_view indexPrefix);

/// Attaches an indexer with explicit settings (no-op returning false without URLs or when one is attached).
bool AttachIndexer(IndexerSettings settings);

/// Stops queuing, lets the indexer send what is queued (waiting at most limit) and detaches it.
void StopIndexer(std::chrono::milliseconds limit);

/// Hands a finished message to the sink. Waits only while an attached indexer's queue is full.
void NormalLog(std::string_view logInfo, logUtil::LogType level);
/// The same with placeholders in format filled from args (format unchanged when args is empty).
void NormalLogArgs(std::string_view format, logUtil::LogType level, const logUtil::Args& args);

/// Records waiting in logChan.
size_t QueueLength();

/// The default index prefix set by Init ("velmora-log", "quistel-log").
std::string DefaultIndexPrefix();

}  // namespace esLogUtil
