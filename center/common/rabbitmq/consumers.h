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

    /// One consumer per queue of opt, registered through the link; their tasks run as fibers of
    /// one thread with the link's ServiceLoop.
    void Start(const Options& opt, Handler handler);

    /// Orderly stop: each task finishes the message it runs and those already promised to it
    /// (sent ahead), waits for its held acknowledgements, sends them and ends; what waits in
    /// its inbox is left to the broker. True when every task ended before the deadline.
    bool Stop(std::chrono::steady_clock::time_point deadline);

    /// See rabbitmq::Upcoming, HoldAck, CurrentQueue.
    static std::optional<std::string> Upcoming(size_t i, size_t maxBytes);
    static std::function<void()> HoldAck();
    static std::string CurrentQueue();

private:
    struct Pending {
        uint64_t generation;
        uint64_t tag;
        std::shared_ptr<std::atomic<bool>> hold;  // set: the ack waits until it turns true
        size_t bytes;
    };
    struct Task {
        Consumer consumer;
        Consumers* owner = nullptr;
        std::deque<Pending> pending;  // acks in delivery order, not yet posted
        size_t heldBytes = 0;          // bodies of the held ones
        std::shared_ptr<std::atomic<bool>> hold;  // taken by the handler running now
        std::atomic<bool> done{false};
    };
    static Task*& Current();

    void Loop(Task& t, const Handler& handler);
    // Posts the acks at the head of t's list whose holds are released.
    void ReleaseAcks(Task& t);
    bool AcksCanWait(Task& t);

    Link& link_;
    std::vector<std::unique_ptr<Task>> tasks_;
    std::atomic<bool> stopping_{false};
};

}  // namespace rabbitmq
