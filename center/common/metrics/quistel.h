// quistel's metrics: statements by queue and outcome and their durations, the journal, the
// broker connection, deliveries held unacknowledged and messages ready per queue; and its
// optional listener on metrics_address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace metrics {

/// Start-up, before the broker connection: the families and the configured queues (one entry
/// per consumer; a queue named twice has two).
void InitQuistel(const std::vector<std::string>& queues);
/// InitQuistel with the queues of the configuration.
void InitQuistel();

// ---- hooks of the broker module; a queue that was not configured is ignored

/// The connection and its channel are usable (true), or lost (false: no consumer is left).
void BrokerUp(bool up);
/// The connection was made again after a loss.
void BrokerReconnected();
/// A consumer was registered on queue (ok), or its registration failed.
void ConsumerRegistered(const std::string& queue, bool ok);
/// Deliveries of queue taken in (+), acknowledged or given back to the broker (-).
void DeliveriesHeld(const std::string& queue, int64_t delta);
/// A stream's messages: the offset of the next one to apply, committed with the statements
/// (applied), and the newest one delivered (seen); their distance is the queue's lag.
void StreamApplied(const std::string& queue, int64_t nextOffset);
void StreamSeen(const std::string& queue, int64_t offset);

/// One statement of queue, from construction to destruction: ran unless Refused (the database
/// refused it) or Faulted (it could not be run; journaled).
class StatementTimer {
public:
    explicit StatementTimer(const std::string& queue);
    ~StatementTimer();
    StatementTimer(const StatementTimer&) = delete;
    StatementTimer& operator=(const StatementTimer&) = delete;
    void Refused() { outcome_ = 1; }
    void Faulted() { outcome_ = 2; }

private:
    std::chrono::steady_clock::time_point start_;
    int outcome_ = 0;
    void* queue_;
};

/// One journal line written (true) or lost to a failed write (false).
void JournalLine(bool written);

/// Start-up, after the store connections: when metrics_address is set, the HTTP listener
/// (/healthz, /readyz, /metrics) and the refresh of ready-message counts (every 10 s).
void StartQuistel();

}  // namespace metrics
