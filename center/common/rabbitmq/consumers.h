// The consumer side: one task per queue running its messages one after another, and their
// acknowledgements, which leave in delivery order, some only once the handler's hold on them
// is released.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "center/common/rabbitmq/link.h"
#include "center/common/rabbitmq/rabbitmq.h"

namespace rabbitmq {

class Consumers {
public:
    explicit Consumers(Link& link) : link_(link) {}

    /// One consumer per queue of opt, registered through the link, each with its handler from
    /// makeHandler; their tasks run as fibers of one thread with the link's ServiceLoop.
    void Start(const Options& opt, const HandlerFactory& makeHandler);

    /// Orderly stop: each task finishes the message it runs and those already promised to it
    /// (sent ahead), waits for its held acknowledgements, sends them and ends; what waits in
    /// its inbox is left to the broker. True when every task ended before the deadline.
    bool Stop(std::chrono::steady_clock::time_point deadline);

private:
    struct Pending {
        uint64_t generation;
        uint64_t tag;
        std::shared_ptr<std::atomic<bool>> hold;  // set: the ack waits until it turns true
        size_t bytes;
    };
    // One queue's consumer task; the message it hands over reaches back to it through Hooks.
    struct Task : Message::Hooks {
        Consumer consumer;
        Consumers* owner = nullptr;
        std::unique_ptr<QueueHandler> handler;
        std::deque<Pending> pending;  // acks in delivery order, not yet posted
        std::deque<uint64_t> unconfirmed;  // numbers of the acks posted, not yet known taken
        size_t heldBytes = 0;          // bodies of the held ones
        std::shared_ptr<std::atomic<bool>> hold;  // taken by the handler running now
        std::deque<std::string> ranAhead;  // bodies whose redelivered copies are not run again
        std::atomic<bool> done{false};

        std::function<void()> HoldAck() override;
        std::optional<Message::Next> Upcoming(size_t i, size_t maxBytes) override;
        bool MoreInHand() override;
    };

    void Loop(Task& t);
    // The next delivery to run; false once the task is to end (orderly stop).
    bool Take(Task& t, Delivery& d);
    // A copy of a statement that ran ahead before a lost connection: acknowledged, not run.
    bool SkipRanAhead(Task& t, Delivery& d);
    void Run(Task& t, Delivery& d);
    // Its ack queued behind the ones before it; out now or with the next ones of a batch.
    void Settle(Task& t, Delivery& d);
    // Posts the acks at the head of t's list whose holds are released.
    void AwaitConfirmed(Task& t);
    void ReleaseAcks(Task& t);
    bool AcksCanWait(Task& t);

    Link& link_;
    std::vector<std::unique_ptr<Task>> tasks_;
    std::atomic<bool> stopping_{false};
};

}  // namespace rabbitmq
