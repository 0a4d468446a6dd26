// The broker connection and the tasks that use it: one task at a time holds it (Held) to send
// the waiting acknowledgements and read what has arrived. The I/O task keeps it alive and
// reconnects; the consumers' thread reads it while it runs (ServiceLoop), so under load no
// other thread has to be woken for a delivery or an ack.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "center/common/rabbitmq/inbox.h"
#include "center/common/rabbitmq/rabbitmq.h"
#include "center/common/rabbitmq/session.h"
#include "center/common/rabbitmq/uri.h"

namespace rabbitmq {

/// One queue's consumer as the connection sees it: where its deliveries go.
struct Consumer {
    std::string queue;
    std::string tag;
    Inbox inbox;
    // Another consumer takes from the same queue. Its statements are never sent ahead: after a
    // lost connection the broker may give the copy of one that ran to the other consumer, which
    // cannot know it ran.
    bool shared = false;
    // A stream: each registration starts at this offset (-1: the stream's first message);
    // the consumer task moves it behind each message it takes.
    bool stream = false;
    std::atomic<int64_t> nextOffset{-1};
    // Its queue could not be declared: no consumer until a retry declares it.
    bool declared = true;
};

/// Proof that the caller holds the connection: only Link makes one, and the functions that
/// touch the session take it.
class Held {
public:
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    friend class Link;
    Held() = default;
};

class Link {
public:
    using Clock = std::chrono::steady_clock;

    explicit Link(Options opt);

    /// Start-up, on the main task: the first connection attempt (logged as such), then the I/O task.
    void Start();
    /// The consumers whose deliveries this connection takes; registered on the broker at the
    /// next turn at the connection. Once, before ServiceLoop runs.
    void SetConsumers(std::vector<Consumer*> consumers);

    /// Queues an acknowledgement; it leaves at the next turn at the connection. Returns its
    /// number: acks are numbered 1, 2, … in the order posted.
    uint64_t PostAck(uint64_t generation, uint64_t tag);
    /// Every ack numbered up to this needs no more waiting: the broker has taken it (a sync sent
    /// behind it was answered), or it could not be sent (its delivery comes again anyway).
    /// An ack the broker has not taken yet is lost with a crash, and its statement runs again.
    uint64_t Confirmed() const { return confirmed_.load(); }
    /// A sync goes with the next acks sent (or alone, after acks sent without one).
    void WantSync() { syncWanted_.store(true); }
    /// Acks waiting to be sent.
    size_t AcksWaiting() const { return acksWaiting_.load(); }
    /// The waiting acks out, now, unless another task holds the connection (it sends them).
    void Flush();
    /// Whether a consumer's acks may wait for more to join them: the connection had a turn lately.
    bool TurnIsRecent(Clock::duration within) const;
    /// Which connection delivers now; bumped on each loss.
    uint64_t Generation() const { return generation_.load(); }

    /// A fiber of the consumers' thread: reads the connection whenever it has something, and at
    /// least every few tens of milliseconds.
    void ServiceLoop();

    /// Orderly stop, step one: the broker is asked to send the consumers nothing more, and the
    /// connection is not re-established once lost.
    void CancelConsumers();
    /// Orderly stop, last step: the waiting acks out, then the channel and the connection closed.
    void Close();

private:
    Held Enter();
    template <class Fn> bool TryEnter(Fn&& fn);
    void Leave(const Held& h);

    void Service(bool readSocket);
    void Serve(const Held& h, bool readSocket);
    bool Setup(const Held& h);
    void RegisterConsumers(const Held& h);
    bool Prepare(const Held& h);
    void Lost(const Held& h, const std::string& why);
    Session::Error RegisterOne(Consumer& c);
    bool QueueFailed(const std::string& queue);
    bool QueueFailedEmpty();
    void RetryDeclarations();
    void DrainAcks(const Held& h);

    void Run();
    void WaitAndServe();
    void Wake();
    void ClearWake();
    void WaitWake(std::chrono::seconds d);

    const Options opt_;
    const std::string masked_;
    const std::vector<Endpoint> endpoints_;  // the cluster's nodes, in the configured order
    const uint16_t prefetch_;
    int wakeFd_ = -1;

    std::atomic<bool> busy_{false};
    // Used only while holding the connection (the main task's Setup comes before any other task).
    Session session_;
    std::atomic<uint64_t> generation_ = 0;  // also read by the consumer tasks
    bool registered_ = false;
    size_t node_ = 0;        // the node connected to, or the one to try first
    bool refused_ = false;   // the last registration was refused: another consumer holds a queue exclusively
    bool standby_ = false;   // refused since the last registration that went through (said once)
    bool seenConsumers_ = false;  // consumers_ may be read once consumeWanted_ was seen
    std::atomic<bool> up_{false};
    std::atomic<bool> stopping_{false};  // no reconnection, no new consumer
    std::atomic<int> fd_{-1};

    // Owned by the I/O task.
    bool watching_ = false;

    std::atomic<int64_t> lastService_{0};  // a consumer's last turn at the connection
    std::atomic<int64_t> lastInbound_{0};
    std::atomic<bool> buffered_{false};  // frames read and not handled yet

    // Set by SetConsumers before consumeWanted_, read-only afterwards.
    std::vector<Consumer*> consumers_;
    std::map<std::string, Consumer*> byTag_;
    std::atomic<bool> consumeWanted_{false};

    struct Ack {
        uint64_t generation;
        uint64_t tag;
        uint64_t seq;
    };
    // Acks drained (sent or dropped), up to which number; syncs sent and not answered, each with
    // the number it covers; answers seen on this connection. Used only while holding the connection.
    uint64_t drainedSeq_ = 0;
    uint64_t lastSyncSeq_ = 0;
    std::deque<uint64_t> syncs_;
    uint64_t syncsSeen_ = 0;
    std::atomic<uint64_t> confirmed_{0};
    std::atomic<bool> syncWanted_{false};
    uint64_t postSeq_ = 0;  // under mu_
    std::mutex failedMu_;
    std::set<std::string> failedQueues_;  // refused at the last declaration: not consumed
    std::mutex mu_;
    std::vector<Ack> acks_;
    std::atomic<size_t> acksWaiting_{0};  // acks_.size(), readable without the lock
};

}  // namespace rabbitmq
