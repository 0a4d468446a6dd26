#include "center/common/rabbitmq/link.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "center/common/metrics/quistel.h"
#include "center/common/rabbitmq/backoff.h"
#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/notifyUtil/notifyUtil.h"
#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/taskUtil.h"

namespace rabbitmq {
namespace {

using Clock = Link::Clock;

// The broker sends a heartbeat at least every 10 s; this much silence means it is gone.
constexpr auto kSilenceLimit = std::chrono::seconds(30);
// Deliveries read per pass before pending acknowledgements are sent again.
constexpr int kPumpBatch = 512;
// A sync (see Session::Ack) follows at least every this many acks.
constexpr uint64_t kSyncEvery = 8;
// The consumers' thread reads the connection at least this often; when it has not for
// kServiceGap (held up), the I/O task reads it, so heartbeats still go out.
constexpr int kServicePeriodMs = 50;
constexpr auto kServiceGap = std::chrono::milliseconds(100);

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::duration Since(const std::atomic<int64_t>& ticks, Clock::time_point now) {
    return now - Clock::time_point(Clock::duration(ticks.load()));
}

}  // namespace

Link::Link(Options opt)
    : opt_(std::move(opt)),
      masked_(MaskURIList(opt_.uri)),
      endpoints_(ParseURIList(opt_.uri).value_or(std::vector<Endpoint>{})),
      prefetch_(static_cast<uint16_t>(std::clamp(opt_.prefetch, 1, 65535))) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void Link::Start() {
    {
        Held h;  // no other task yet
        up_ = Setup(h);
        if (up_) logUtilPlus::InfoLog("Connected to RabbitMQ: %s", endpoints_[node_].masked);
    }
    taskUtil::Go("rabbitmq-io", [this] { Run(); });
}

void Link::SetConsumers(std::vector<Consumer*> consumers) {
    consumers_ = std::move(consumers);
    for (Consumer* c : consumers_) byTag_[c->tag] = c;
    consumeWanted_.store(true);
    Wake();
}

// ---- holding the connection

Held Link::Enter() {
    while (busy_.exchange(true)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    return Held();
}

template <class Fn>
bool Link::TryEnter(Fn&& fn) {
    if (busy_.exchange(true)) return false;
    Held h;
    fn(h);
    busy_.store(false);
    return true;
}

void Link::Leave(const Held&) {
    busy_.store(false);
    if (acksWaiting_.load()) Service(false);
}

// Sends the waiting acks and reads the connection once, unless another task is at it:
// that one sends what was posted meanwhile before it lets go (see the check below).
void Link::Service(bool readSocket) {
    while (TryEnter([&](const Held& h) { Serve(h, readSocket); })) {
        // An ack posted while we held the connection found it taken: it is ours to send.
        if (!acksWaiting_.load()) return;
        readSocket = false;
    }
}

void Link::Flush() {
    lastService_.store(Ticks(Clock::now()));
    Service(false);
}

bool Link::TurnIsRecent(Clock::duration within) const { return Since(lastService_, Clock::now()) < within; }

// Acknowledgements out, then what has arrived in.
void Link::Serve(const Held& h, bool readSocket) {
    if (!up_) {
        DrainAcks(h);  // all stale now: logged and dropped
        return;
    }
    if (consumeWanted_.load() && !registered_ && !stopping_.load()) {
        seenConsumers_ = true;
        RegisterConsumers(h);
        registered_ = true;
    }
    DrainAcks(h);
    if (!session_.ChannelOpen()) {
        Lost(h, "channel closed");
        return;
    }
    Session::Error err = session_.Pump(
            [this](const std::string& consumerTag, uint64_t tag, bool redelivered, std::string body, int64_t offset) {
                lastInbound_.store(Ticks(Clock::now()));
                if (!seenConsumers_) return;
                auto it = byTag_.find(consumerTag);
                if (it == byTag_.end()) return;  // not ours: never acknowledged, the broker keeps it
                it->second->inbox.Push(Delivery{tag, generation_, std::move(body), redelivered, false, offset});
                metrics::DeliveriesHeld(it->second->queue, 1);
            },
            kPumpBatch, readSocket);
    if (err) {
        Lost(h, err.Text());
        return;
    }
    for (; syncsSeen_ < session_.SyncsAnswered() && !syncs_.empty(); ++syncsSeen_) {
        confirmed_.store(std::max(confirmed_.load(), syncs_.front()));
        syncs_.pop_front();
    }
    buffered_.store(session_.Buffered());
}

// Connection, channel, prefetch and declarations: the nodes in turn, from the one to try first,
// until one answers. False when there is no usable channel.
bool Link::Setup(const Held& h) {
    refused_ = false;
    if (endpoints_.empty()) {
        logUtil::fileOnly::FatalLog("Failed to connect to RabbitMQ: %s，err:%s", masked_, "invalid AMQP URI");
        return false;
    }
    for (size_t i = 0; i < endpoints_.size(); ++i) {
        size_t at = (node_ + i) % endpoints_.size();
        const Endpoint& ep = endpoints_[at];
        if (auto err = session_.Connect(ep, opt_.caFile)) {
            logUtil::fileOnly::FatalLog("Failed to connect to RabbitMQ: %s，err:%s", ep.masked, err.Text());
            continue;
        }
        node_ = at;
        return Prepare(h);
    }
    return false;
}

// The lock of a quorum queue's exclusive consumer (see RegisterConsumers).
static std::string LockName(const std::string& queue) { return queue + ".consumer-lock"; }

// Why a declaration was refused, and what the operator can do about it.
static std::string DeclareHint(const errorUtil::Error& refusal, QueueType type) {
    std::string err = refusal.Text();
    if (err.find("'x-queue-type'") == std::string::npos) return err;
    const char* want = type == QueueType::Quorum ? "quorum" : type == QueueType::Stream ? "stream" : "classic";
    return fmtUtil::Format(
            "%s; the queue exists with another type than mq_queue_type (%s): set mq_queue_type to the type "
            "it has, or drain the queue, delete it (rabbitmqctl delete_queue) and let quistel declare it again",
            err, std::string(want));
}

bool Link::Prepare(const Held&) {
    lastInbound_.store(Ticks(Clock::now()));
    if (auto err = session_.OpenChannel()) {
        logUtil::fileOnly::FatalLog("Failed to open a channel，err:%s", err.Text());
        return false;
    }
    if (auto err = session_.Qos(prefetch_)) {
        logUtilPlus::ErrorLog("Failed to set the prefetch limit of RabbitMQ，err:%s", err.Text());
    }
    std::set<std::string> failed;
    for (int64_t n : opt_.dbNums) {
        std::string name = QueueName(opt_.queuePrefix, n);
        if (failed.count(name)) continue;
        if (auto err = session_.DeclareQueue(name, opt_.type, opt_.streamMaxAge)) {
            if (!session_.Connected()) return false;
            // Said once per failing stretch; the retries go on quietly.
            if (!failedQueues_.count(name))
                logUtil::fileOnly::FatalLog("Failed to declare a queue，queueName:%s,err:%s; the other queues go on, "
                                            "this one is retried with back-off",
                                            name, DeclareHint(err, opt_.type));
            failed.insert(name);
            // The refusal closed the channel; no consumer is on it yet, so a new one costs nothing.
            if (!session_.ChannelOpen()) {
                if (auto e = session_.OpenChannel()) {
                    logUtil::fileOnly::FatalLog("Failed to open a channel，err:%s", e.Text());
                    return false;
                }
                if (auto e = session_.Qos(prefetch_)) logUtilPlus::ErrorLog("Failed to set the prefetch limit of RabbitMQ，err:%s", e.Text());
            }
        }
    }
    {
        std::lock_guard lk(failedMu_);
        failedQueues_ = std::move(failed);
    }
    fd_.store(session_.Fd());
    metrics::BrokerUp(true);
    return true;
}

void Link::RegisterConsumers(const Held&) {
    if (auto err = session_.ConfirmSelect()) {
        // Written with %s: the formatter refuses %w, and the line must show the error's text.
        logUtilPlus::ErrorLog("channel could not be put into confirm mode: %s", err.Text());
    }
    refused_ = false;
    for (Consumer* c : consumers_) {
        if (QueueFailed(c->queue)) continue;  // consumed once a retry declares it
        Session::Error err = RegisterOne(*c);
        int code = session_.CloseCode();
        if (err && opt_.exclusive && (code == 403 || code == 405)) {
            // Another consumer holds the queue exclusively: this quistel is the standby. The
            // refusal closed the channel, so no queue is consumed; the back-off retries.
            refused_ = true;
            if (!standby_) {
                logUtilPlus::WarnLog("Queue %s is consumed exclusively by another consumer (another quistel?): "
                                     "standing by, retrying with back-off, taking over once it is free; err:%s",
                                     c->queue, err.Text());
            }
            standby_ = true;
            break;
        }
        metrics::ConsumerRegistered(c->queue, !err);
        if (err) {
            logUtilPlus::ErrorLog("Failed to register a consumer，err:%s", err.Text());
        }
    }
    if (!refused_ && standby_ && session_.ChannelOpen()) {
        standby_ = false;
        logUtilPlus::InfoLog("Took over the queues on %s: no other consumer holds them now", endpoints_[node_].masked);
    }
    // A standby has started as it should; a refused consumer otherwise closes the channel.
    if (session_.ChannelOpen() || refused_) notifyUtil::Ready();
}

bool Link::QueueFailed(const std::string& queue) {
    std::lock_guard lk(failedMu_);
    return failedQueues_.count(queue) > 0;
}

Session::Error Link::RegisterOne(Consumer& c) {
    Session::Error err;
    // A quorum queue takes the exclusive flag without enforcing it: an exclusive queue of
    // this connection stands in as the lock that keeps a second quistel out.
    if (opt_.exclusive && opt_.type != QueueType::Classic) err = session_.DeclareLock(LockName(c.queue));
    if (err) return err;
    // A stream refuses the exclusive flag; the lock above keeps a second quistel out.
    if (c.stream) return session_.ConsumeStream(c.queue, c.tag, false, c.nextOffset.load());
    return session_.Consume(c.queue, c.tag, opt_.exclusive);
}

// The queues whose declaration failed, tried again on a connection of their own: a refusal
// there closes only that channel, never the consumers'. One that goes through is declared and
// consumed on the consumers' channel.
bool Link::QueueFailedEmpty() {
    std::lock_guard lk(failedMu_);
    return failedQueues_.empty();
}

void Link::RetryDeclarations() {
    std::set<std::string> failed;
    {
        std::lock_guard lk(failedMu_);
        failed = failedQueues_;
    }
    if (failed.empty() || endpoints_.empty()) return;
    Session probe(Timing{std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5), 0});
    const Endpoint& ep = endpoints_[node_];
    if (probe.Connect(ep, opt_.caFile) || probe.OpenChannel()) return;
    std::vector<std::string> ok;
    for (const std::string& name : failed) {
        if (!probe.ChannelOpen() && probe.OpenChannel()) break;
        if (!probe.DeclareQueue(name, opt_.type, opt_.streamMaxAge)) ok.push_back(name);
    }
    probe.Close();
    if (ok.empty()) return;
    const Held& h = Enter();
    for (const std::string& name : ok) {
        if (!up_ || !session_.ChannelOpen()) break;
        if (session_.DeclareQueue(name, opt_.type, opt_.streamMaxAge)) break;
        {
            std::lock_guard lk(failedMu_);
            failedQueues_.erase(name);
        }
        logUtilPlus::InfoLog("Declared queue %s: it is consumed now", name);
        if (!registered_) continue;  // the registration to come takes it
        for (Consumer* c : consumers_) {
            if (c->queue != name) continue;
            Session::Error err = RegisterOne(*c);
            metrics::ConsumerRegistered(c->queue, !err);
            if (err) logUtilPlus::ErrorLog("Failed to register a consumer，err:%s", err.Text());
        }
    }
    if (up_ && !session_.ChannelOpen()) Lost(h, "channel closed while declaring a queue again");
    Leave(h);
}

void Link::Lost(const Held&, const std::string& why) {
    if (refused_) {
        // Standing by: said once, when the refusals began.
    } else if (stopping_.load()) {
        logUtilPlus::ErrorLog("Lost the RabbitMQ connection %s，err:%s", endpoints_[node_].masked, why);
    } else {
        logUtilPlus::ErrorLog("Lost the RabbitMQ connection %s，err:%s; reconnecting", endpoints_[node_].masked, why);
    }
    // The next attempt starts with the next node of the cluster, unless this one only refused a
    // consumer.
    if (!refused_ && !endpoints_.empty()) node_ = (node_ + 1) % endpoints_.size();
    ++generation_;
    up_ = false;
    registered_ = false;
    // Acks sent and not confirmed are lost with the connection: their deliveries come again.
    syncs_.clear();
    syncsSeen_ = 0;
    lastSyncSeq_ = drainedSeq_;
    confirmed_.store(std::max(confirmed_.load(), drainedSeq_));
    fd_.store(-1);
    buffered_.store(false);
    metrics::BrokerUp(false);
    // What the old channel delivered and nobody took yet comes again on the new one.
    if (seenConsumers_) {
        for (Consumer* c : consumers_) metrics::DeliveriesHeld(c->queue, -int64_t(c->inbox.DropBefore(generation_)));
    }
    Wake();  // the I/O task reconnects
}

void Link::DrainAcks(const Held&) {
    std::vector<Ack> acks;
    {
        std::lock_guard lk(mu_);
        acks.swap(acks_);
        acksWaiting_.store(0);
    }
    std::vector<uint64_t> tags;
    tags.reserve(acks.size());
    for (const Ack& a : acks) {
        drainedSeq_ = std::max(drainedSeq_, a.seq);
        if (a.generation != generation_ || !up_ || !session_.ChannelOpen()) {
            logUtilPlus::ErrorLog("Failed to acknowledge message, err:%s",
                                  "the channel that delivered it is closed; the broker delivers it again");
            continue;
        }
        tags.push_back(a.tag);
    }
    if (!up_ || !session_.ChannelOpen()) {
        // Lost with the connection (which let go of the syncs in flight): nothing to wait for.
        if (syncs_.empty()) {
            confirmed_.store(std::max(confirmed_.load(), drainedSeq_));
            lastSyncSeq_ = drainedSeq_;
        }
        return;
    }
    // A sync behind every few acks, or when a consumer waits for one: its answer proves the
    // broker took them, which bounds what a crash can make run again.
    uint16_t sync = 0;
    if (drainedSeq_ > lastSyncSeq_ && (drainedSeq_ - lastSyncSeq_ >= kSyncEvery || syncWanted_.load())) {
        sync = prefetch_;
        syncWanted_.store(false);
    }
    if (tags.empty() && !sync) return;
    if (auto err = session_.Ack(tags, sync)) {
        for (size_t i = 0; i < tags.size(); ++i) logUtilPlus::ErrorLog("Failed to acknowledge message, err:%s", err.Text());
        return;
    }
    if (sync) {
        syncs_.push_back(drainedSeq_);
        lastSyncSeq_ = drainedSeq_;
    }
}

uint64_t Link::PostAck(uint64_t generation, uint64_t tag) {
    std::lock_guard lk(mu_);
    acks_.push_back(Ack{generation, tag, ++postSeq_});
    acksWaiting_.fetch_add(1);
    return postSeq_;
}

void Link::CancelConsumers() {
    stopping_.store(true);
    const Held& h = Enter();
    if (up_ && registered_) {
        for (Consumer* c : consumers_) {
            if (auto err = session_.Cancel(c->tag)) {
                logUtilPlus::ErrorLog("Failed to cancel a consumer，err:%s", err.Text());
                break;
            }
        }
    }
    registered_ = true;  // nothing is registered any more, also after a loss
    Leave(h);
}

void Link::Close() {
    stopping_.store(true);
    const Held& h = Enter();
    DrainAcks(h);
    if (up_) session_.Close();
    up_ = false;
    fd_.store(-1);
    buffered_.store(false);
    Leave(h);  // acks still posted are stale now: logged and dropped
    Wake();
}

// ---- the I/O task

void Link::Run() {
    Backoff backoff;
    {
        const Held& h = Enter();
        if (up_ && !session_.ChannelOpen()) {
            Lost(h, "channel closed while declaring the queues");
        } else if (up_) {
            backoff.Reset();
        }
        Leave(h);
    }
    Backoff retry;
    auto nextRetry = Clock::now();
    for (;;) {
        if (up_.load()) {
            WaitAndServe();
            if (Clock::now() >= nextRetry && !stopping_.load() && !QueueFailedEmpty()) {
                RetryDeclarations();
                nextRetry = Clock::now() + (QueueFailedEmpty() ? std::chrono::seconds(0) : retry.Next());
                if (QueueFailedEmpty()) retry.Reset();
            }
            continue;
        }
        WaitWake(backoff.Next());
        if (stopping_.load()) continue;  // stopping: no new connection
        const Held& h = Enter();
        if (!stopping_.load() && Setup(h)) {
            up_ = true;
            if (!standby_) {
                logUtilPlus::InfoLog("Connected to RabbitMQ again: %s", endpoints_[node_].masked);
                metrics::BrokerReconnected();
            }
            Serve(h, false);  // registers the consumers again
            if (up_ && session_.ChannelOpen()) backoff.Reset();
        }
        Leave(h);
    }
}

// Waits for work: the socket while a consumer waits for messages (or before there are
// consumers), otherwise only for a wake-up or a gap in the consumers' own reading.
void Link::WaitAndServe() {
    auto now = Clock::now();
    auto sinceService = Since(lastService_, now);
    bool watch = !consumeWanted_.load() || sinceService >= kServiceGap;
    if (watch && !watching_) lastInbound_.store(Ticks(now));  // silence is timed from here
    watching_ = watch;
    int timeout = 1000;
    if (!watch) {
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kServiceGap - sinceService).count()) + 1;
    }
    pollfd fds[2] = {{watch ? fd_.load() : -1, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    int pollErrno = errno;
    bool woken = fds[1].revents & POLLIN;
    if (woken) ClearWake();
    bool readable = fds[0].revents != 0;
    now = Clock::now();
    if (readable) lastInbound_.store(Ticks(now));
    bool gap = Since(lastService_, now) >= kServiceGap;
    if (!readable && !gap && !woken) return;
    auto serve = [&](const Held& h) {
        if (!up_) return;
        if (n < 0 && pollErrno != EINTR) {
            Lost(h, fmtUtil::Format("poll: %s", std::string(strerror(pollErrno))));
        } else if (watch && Since(lastInbound_, now) > kSilenceLimit) {
            Lost(h, "no heartbeat from the broker");
        } else {
            // A wait that ran out still reads: the library sends heartbeats on its reads.
            Serve(h, readable || gap || session_.Buffered());
        }
    };
    if (readable || gap) {
        const Held& h = Enter();
        serve(h);
        Leave(h);
    } else if (TryEnter(serve)) {  // woken only: whoever holds the connection does the work
        if (acksWaiting_.load()) Service(false);
    }
}

// ---- the consumers' thread

void Link::ServiceLoop() {
    for (;;) {
        int fd = fd_.load();
        int period = buffered_.load() ? 0 : kServicePeriodMs;
        short seen = taskUtil::WaitFd(fd, POLLIN, period);
        auto now = Clock::now();
        if (seen) lastInbound_.store(Ticks(now));
        if (fd >= 0 && Since(lastInbound_, now) > kSilenceLimit) {
            const Held& h = Enter();
            if (up_ && fd_.load() == fd && Since(lastInbound_, Clock::now()) > kSilenceLimit) {
                Lost(h, "no heartbeat from the broker");
            }
            Leave(h);
            continue;
        }
        // A turn at the connection on the consumers' thread; the I/O task stays out of the way
        // while these come.
        lastService_.store(Ticks(Clock::now()));
        Service(true);
    }
}

void Link::Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(wakeFd_, &one, sizeof one);
}
void Link::ClearWake() {
    uint64_t v;
    [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
}
// Between reconnection attempts; acks posted meanwhile are logged and dropped.
void Link::WaitWake(std::chrono::seconds d) {
    auto until = Clock::now() + d;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        pollfd fd{wakeFd_, POLLIN, 0};
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        if (poll(&fd, 1, static_cast<int>(ms) + 1) > 0) ClearWake();
        Service(false);
    }
}

}  // namespace rabbitmq
