// The statement queues on the RabbitMQ broker: connection, declarations and consumers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/errorUtil/error.h"

namespace rabbitmq {

enum class QueueType { Classic, Quorum, Stream };

/// One message as the consumer task hands it to its handler, valid for that call.
class Message {
public:
    /// What the consumer task gives the message: filled by the task, left empty in tests.
    /// A message waiting behind the current one: its body and, on a stream, its offset (else -1).
    struct Next {
        std::string body;
        int64_t offset = -1;
    };
    struct Hooks {
        virtual ~Hooks() = default;
        virtual std::function<void()> HoldAck() = 0;
        virtual std::optional<Next> Upcoming(size_t i, size_t maxBytes) = 0;
        virtual bool MoreInHand() = 0;
    };

    Message(std::string body, std::string queue, std::optional<int64_t> offset = std::nullopt, Hooks* hooks = nullptr)
        : body_(std::move(body)), queue_(std::move(queue)), offset_(offset), hooks_(hooks) {}

    const std::string& Body() const { return body_; }
    std::string& Body() { return body_; }
    const std::string& Queue() const { return queue_; }
    /// A stream's message: its offset in the stream (the broker's x-stream-offset).
    std::optional<int64_t> Offset() const { return offset_; }

    /// The message is acknowledged only once the function returned is called (from any
    /// thread, once); the acknowledgements of the messages behind it on its queue wait for it
    /// too, so they keep delivery order. Without a consumer task: a function that does nothing.
    std::function<void()> HoldAck() { return hooks_ ? hooks_->HoldAck() : [] {}; }
    /// The body of the i-th message waiting behind this one (0: the next), if it has arrived and
    /// is at most maxBytes long. The task hands the bodies returned to the handler next, in
    /// order, even if the connection is lost meanwhile; so a handler may start on them early.
    /// On a queue with two consumers (a repeated database number) and while stopping: nothing.
    std::optional<std::string> Upcoming(size_t i, size_t maxBytes) {
        auto n = UpcomingAt(i, maxBytes);
        return n ? std::optional<std::string>(std::move(n->body)) : std::nullopt;
    }
    /// Upcoming with the message's offset.
    std::optional<Next> UpcomingAt(size_t i, size_t maxBytes) {
        return hooks_ ? hooks_->Upcoming(i, maxBytes) : std::nullopt;
    }
    /// Whether the task holds more messages to hand over right after this one. False while
    /// stopping once nothing more is promised: work kept open for them should be closed now.
    bool MoreInHand() { return hooks_ && hooks_->MoreInHand(); }

private:
    std::string body_;
    std::string queue_;
    std::optional<int64_t> offset_;
    Hooks* hooks_;
};

/// One queue's statement handler, owned by that queue's consumer task and called only from it.
class QueueHandler {
public:
    virtual ~QueueHandler() = default;
    /// An error is logged; the message is acknowledged either way (once any hold the handler
    /// took on it is released).
    virtual errorUtil::Error Handle(Message& m) = 0;
    /// A stream: the offset to start consuming at, asked once before the first registration;
    /// nullopt: the stream's first message. Later registrations start behind the last message
    /// handed over.
    virtual std::optional<int64_t> StartOffset() { return std::nullopt; }
    /// The task is about to end (orderly stop): work kept open is finished now.
    virtual void Finish() {}
};
using HandlerFactory = std::function<std::unique_ptr<QueueHandler>(const std::string& queue)>;

struct Options {
    std::string uri;                 // rabbitmq_address: one URI or a comma-separated list of nodes; empty: no broker
    std::string caFile;              // rabbitmq_ca_file: CA bundle for amqps (empty: the system's)
    bool exclusive = false;          // mq_exclusive_consumer: each queue consumed exclusively
    QueueType type = QueueType::Classic;  // mq_queue_type
    std::string streamMaxAge = "7D";  // mq_stream_max_age: a stream keeps its messages this long
    std::string queuePrefix;         // mq_queue_name
    std::vector<int64_t> dbNums;     // one queue per entry, in this order
    int prefetch = 256;              // unacknowledged deliveries per consumer
};

/// Start-up, after the configuration: connects, opens the channel and declares the queues,
/// then hands the connection to its I/O task, which keeps it alive and reconnects when it is lost.
void Init();
/// Init with the settings given instead of read from the configuration.
void Init(Options options);

/// Registers one consumer per queue and starts one task per consumer, each with its own
/// handler from makeHandler, calling it one message after another. Returns once the tasks
/// are started.
void ConsumeData(HandlerFactory makeHandler);

/// Orderly stop: the consumers are cancelled so the broker sends nothing more; each task
/// finishes the message it runs and those already sent ahead, and their acknowledgements
/// (held ones included) are sent; then the channel and the connection are closed, which gives
/// the broker back whatever is still unacknowledged. At the deadline the close happens whatever
/// is still running. True when everything finished in time.
bool Stop(std::chrono::steady_clock::time_point deadline);

}  // namespace rabbitmq
