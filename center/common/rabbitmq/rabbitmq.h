// The statement queues on the RabbitMQ broker: connection, declarations and consumers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rabbitmq {

/// Handles one message body; an error text is logged, the message is acknowledged either way.
using Handler = std::function<std::optional<std::string>(const std::string& body)>;

struct Options {
    std::string uri;                 // rabbitmq_address; empty: no broker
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

}  // namespace rabbitmq
