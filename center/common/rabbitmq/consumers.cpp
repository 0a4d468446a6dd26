#include "center/common/rabbitmq/consumers.h"

#include <errno.h>

#include <thread>

#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stringUtil/forLog.h"
#include "center/common/metrics/quistel.h"
#include "tessel/notifyUtil/notifyUtil.h"
#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/fiber.h"
#include "tessel/taskUtil/taskUtil.h"

// gperftools' C entry point, when the program runs on tcmalloc.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace rabbitmq {
namespace {

// While a consumer has more messages in hand, its acks gather up to this many (or this long)
// and leave in one write: the broker then wakes once for the lot, which halves its work per
// message. Each is still an ack of that delivery alone. The price: a crash between a
// statement and its ack runs at most this many statements again on redelivery.
constexpr size_t kAckBatch = 16;
constexpr auto kAckDelay = std::chrono::milliseconds(2);
constexpr size_t kInHand = 4;
// The broker loses the acks it has not taken yet when the connection dies with deliveries
// unread in quistel's socket (a crash: the kernel answers with a reset, and the broker gives
// up the socket at its next write without reading what was left in it). On a classic or
// quorum queue no statement runs while this many of the queue's acks are not known taken,
// so a crash runs at most this many, plus those sent ahead, again.
constexpr size_t kUnconfirmedMax = 16;
// Bodies held for the journal beyond this: the consumer takes nothing new until some are
// released, so memory stays bounded whatever the prefetch.
constexpr size_t kMaxHeldBytes = 64 << 20;
// A message this large leaves memory worth giving back to the system once it is acknowledged.
constexpr size_t kLargeMessage = 1 << 20;

void ReleaseFreeMemory() {
    if (MallocExtension_ReleaseFreeMemory) MallocExtension_ReleaseFreeMemory();
}

}  // namespace

void Consumers::Start(const Options& opt, const HandlerFactory& makeHandler) {
    static std::atomic<int> seq{0};
    std::vector<Consumer*> linked;
    for (int64_t n : opt.dbNums) {
        auto t = std::make_unique<Task>();
        t->owner = this;
        t->consumer.queue = QueueName(opt.queuePrefix, n);
        t->consumer.tag = fmtUtil::Format("ctag-%s-%d", program_invocation_short_name, ++seq);
        t->handler = makeHandler(t->consumer.queue);
        if (opt.type == QueueType::Stream) {
            t->consumer.stream = true;
            t->consumer.nextOffset.store(t->handler->StartOffset().value_or(-1));
        }
        tasks_.push_back(std::move(t));
    }
    for (auto& a : tasks_) {
        for (auto& b : tasks_) a->consumer.shared = a->consumer.shared || (a != b && a->consumer.queue == b->consumer.queue);
        linked.push_back(&a->consumer);
    }
    link_.SetConsumers(std::move(linked));
    taskUtil::Go("mq-consumers", [this] {
        std::vector<std::function<void()>> fibers{[this] { link_.ServiceLoop(); }};
        fibers.push_back(notifyUtil::KeepAliveFiber);  // WATCHDOG=1 stops when this thread stalls
        for (auto& t : tasks_) {
            Task* tp = t.get();
            fibers.push_back([this, tp] {
                taskUtil::TaskScope task("rabbitmq-consumer");
                Loop(*tp);
            });
        }
        taskUtil::FdLoop loop;
        // Nothing is ready: the acks held back for a batch go out before the thread sleeps.
        loop.Run(std::move(fibers), [this] {
            if (link_.AcksWaiting()) link_.Flush();
        });
    });
}

void Consumers::Loop(Task& t) {
    for (;;) {
        ReleaseAcks(t);
        Delivery d;
        if (!Take(t, d)) break;
        if (SkipRanAhead(t, d)) continue;
        AwaitConfirmed(t);
        Run(t, d);
        Settle(t, d);
    }
    t.handler->Finish();
    ReleaseAcks(t);
    link_.Flush();
    t.done.store(true);
    for (;;) {
        Delivery ignored;
        t.consumer.inbox.PopOrNudged(ignored);
    }
}

bool Consumers::Take(Task& t, Delivery& d) {
    Inbox& inbox = t.consumer.inbox;
    for (;;) {
        if (stopping_.load()) {
            // Only what was promised to the handler (sent ahead) still runs.
            if (inbox.TryPopClaimed(d)) break;
            // Work the handler kept open for the next messages is closed before the acks wait.
            t.handler->Finish();
            ReleaseAcks(t);
            link_.Flush();
            if (t.pending.empty()) return false;
            Delivery ignored;  // left unacknowledged: the broker takes it back at the close
            inbox.PopOrNudged(ignored);
            ReleaseAcks(t);
            continue;
        }
        if (t.heldBytes > kMaxHeldBytes) {
            link_.Flush();
            taskUtil::WaitFd(-1, 0, 20);
            ReleaseAcks(t);
            continue;
        }
        if (inbox.TryPop(d)) break;
        link_.Flush();  // our last ack out
        if (inbox.TryPop(d) || inbox.PopOrNudged(d)) break;
        ReleaseAcks(t);  // a hold released meanwhile
    }
    // A stream's next registration starts behind what the handler has been given.
    if (t.consumer.stream && d.offset >= 0) t.consumer.nextOffset.store(d.offset + 1);
    return true;
}

bool Consumers::SkipRanAhead(Task& t, Delivery& d) {
    // The statements sent ahead before a lost connection ran: their copies, which the
    // broker delivers again in the same order, are acknowledged without a second run.
    if (d.redelivered && !t.ranAhead.empty() && t.ranAhead.front() == d.body) {
        t.ranAhead.pop_front();
        t.pending.push_back(Pending{d.generation, d.tag, nullptr, 0});
        ReleaseAcks(t);
        if (!AcksCanWait(t)) link_.Flush();
        return true;
    }
    // Copies come first on the new connection: a fresh message there ends the wait for them.
    if (!d.redelivered && d.generation == link_.Generation()) t.ranAhead.clear();
    return false;
}

void Consumers::Run(Task& t, Delivery& d) {
    t.hold.reset();
    auto failed = [](const std::string& why) {
        logUtilPlus::ErrorLog("Failed to handle message, err:%s", stringUtil::ForLog(why));
    };
    Message m(std::move(d.body), t.consumer.queue, d.offset >= 0 ? std::optional<int64_t>(d.offset) : std::nullopt, &t);
    try {
        if (errorUtil::Error err = t.handler->Handle(m)) failed(err.Text());
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("unknown exception");
    }
    d.body = std::move(m.Body());
}

void Consumers::Settle(Task& t, Delivery& d) {
    // A claimed one may have run before its handler was called; if the connection that
    // delivered it is gone, its ack cannot go and the broker sends a copy.
    size_t bytes = d.body.size();
    // (A stream's copies are told by their offsets, by the handler.)
    if (d.claimed && !t.consumer.stream && d.generation != link_.Generation()) t.ranAhead.push_back(std::move(d.body));
    d.body = std::string();
    if (t.hold) t.heldBytes += bytes;
    t.pending.push_back(Pending{d.generation, d.tag, std::move(t.hold), bytes});
    ReleaseAcks(t);
    // The ack leaves now, or with the next ones of a batch while this consumer has its
    // next messages in hand; at the latest before the thread sleeps.
    if (!AcksCanWait(t)) link_.Flush();
}

void Consumers::ReleaseAcks(Task& t) {
    bool large = false;
    while (!t.pending.empty()) {
        Pending& p = t.pending.front();
        if (p.hold && !p.hold->load()) break;
        if (p.hold) t.heldBytes -= p.bytes;
        large = large || p.bytes >= kLargeMessage;
        uint64_t seq = link_.PostAck(p.generation, p.tag);
        if (!t.consumer.stream) t.unconfirmed.push_back(seq);
        metrics::DeliveriesHeld(t.consumer.queue, -1);
        t.pending.pop_front();
    }
    if (large) ReleaseFreeMemory();
}

void Consumers::AwaitConfirmed(Task& t) {
    // A stream's position is in the database: its acks only let the broker send more.
    if (t.consumer.stream) return;
    for (;;) {
        const uint64_t confirmed = link_.Confirmed();
        while (!t.unconfirmed.empty() && t.unconfirmed.front() <= confirmed) t.unconfirmed.pop_front();
        if (t.unconfirmed.size() + t.pending.size() < kUnconfirmedMax || stopping_.load()) return;
        link_.WantSync();
        link_.Flush();
        taskUtil::WaitFd(-1, 0, 1);
        ReleaseAcks(t);
    }
}

// Only while this consumer has its next messages already: then nothing needs reading yet.
bool Consumers::AcksCanWait(Task& t) {
    return link_.AcksWaiting() < kAckBatch && link_.TurnIsRecent(kAckDelay) && t.consumer.inbox.Size() >= kInHand;
}

bool Consumers::Stop(std::chrono::steady_clock::time_point deadline) {
    stopping_.store(true);
    for (auto& t : tasks_) t->consumer.inbox.Nudge();
    for (;;) {
        bool all = true;
        for (auto& t : tasks_) all = all && t->done.load();
        if (all) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<Message::Next> Consumers::Task::Upcoming(size_t i, size_t maxBytes) {
    // While stopping, nothing more is promised: what waits goes back to the broker.
    if (consumer.shared || owner->stopping_.load()) return std::nullopt;
    auto c = consumer.inbox.ClaimAt(i, maxBytes);
    if (!c) return std::nullopt;
    return Message::Next{std::move(c->first), c->second};
}

bool Consumers::Task::MoreInHand() {
    if (owner->stopping_.load()) return consumer.inbox.ClaimedWaiting();
    return consumer.inbox.Size() > 0;
}

std::function<void()> Consumers::Task::HoldAck() {
    auto h = std::make_shared<std::atomic<bool>>(false);
    hold = h;
    return [h, this] {
        h->store(true);
        consumer.inbox.Nudge();
    };
}

}  // namespace rabbitmq
