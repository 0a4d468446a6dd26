// The statement queues on the RabbitMQ broker: connection, declarations and consumers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessel/errorUtil/error.h"

namespace rabbitmq {

/// Handles one message body; an error is logged, the message is acknowledged either way
/// (once any hold the handler took on it is released, see HoldAck).
using Handler = std::function<errorUtil::Error(const std::string& body)>;

struct Options {
    std::string uri;                 // rabbitmq_address: one URI or a comma-separated list of nodes; empty: no broker
    std::string caFile;              // rabbitmq_ca_file: CA bundle for amqps (empty: the system's)
    bool exclusive = false;          // mq_exclusive_consumer: each queue consumed exclusively
    bool quorum = false;             // mq_queue_type: quorum
    std::string queuePrefix;         // mq_queue_name
    std::vector<int64_t> dbNums;     // one queue per entry, in this order
    int prefetch = 256;              // unacknowledged deliveries per consumer
};

/// Start-up, after the configuration: connects, opens the channel and declares the queues,
/// then hands the connection to its I/O task, which keeps it alive and reconnects when it is lost.
void Init();
/// Init with the settings given instead of read from the configuration.
void Init(Options options);

/// Registers one consumer per queue and starts one task per consumer calling handler,
/// one message after another. Returns once the tasks are started.
void ConsumeData(Handler handler);

/// For a handler running on a consumer task: the body of the i-th message waiting behind the
/// current one on its queue (0: the next), if it has arrived and is at most maxBytes long.
/// The task hands the bodies returned to the handler next, in order, even if the connection
/// is lost meanwhile; so a handler may start on them early. Elsewhere, and on a queue with
/// two consumers (a repeated database number): nothing.
std::optional<std::string> Upcoming(size_t i, size_t maxBytes);

/// For a handler running on a consumer task: the current message is acknowledged only once the
/// function returned is called (from any thread, once); the acknowledgements of the messages
/// behind it on its queue wait for it too, so they keep delivery order. Elsewhere: a function
/// that does nothing.
std::function<void()> HoldAck();

/// The queue of the consumer task calling; empty elsewhere.
std::string CurrentQueue();

/// Orderly stop: the consumers are cancelled so the broker sends nothing more; each task
/// finishes the message it runs and those already sent ahead, and their acknowledgements
/// (held ones included) are sent; then the channel and the connection are closed, which gives
/// the broker back whatever is still unacknowledged. At the deadline the close happens whatever
/// is still running. True when everything finished in time.
bool Stop(std::chrono::steady_clock::time_point deadline);

}  // namespace rabbitmq
