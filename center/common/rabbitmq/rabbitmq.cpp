#include "center/common/rabbitmq/rabbitmq.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/metrics/quistel.h"
#include "center/common/rabbitmq/backoff.h"
#include "center/common/rabbitmq/inbox.h"
#include "center/common/rabbitmq/session.h"
#include "center/common/rabbitmq/uri.h"
#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/fiber.h"
#include "tessel/taskUtil/taskUtil.h"

namespace rabbitmq {
namespace {

using Clock = std::chrono::steady_clock;

// The broker sends a heartbeat at least every 10 s; this much silence means it is gone.
constexpr auto kSilenceLimit = std::chrono::seconds(30);
// Deliveries read per pass before pending acknowledgements are sent again.
constexpr int kPumpBatch = 512;
// The consumers' thread reads the connection at least this often; when it has not for
// kServiceGap (held up), the I/O task reads it, so heartbeats still go out.
constexpr int kServicePeriodMs = 50;
constexpr auto kServiceGap = std::chrono::milliseconds(100);
// While a consumer has more messages in hand, its acks gather up to this many (or this long)
// and leave in one write: the broker then wakes once for the lot, which halves its work per
// message. Each is still an ack of that delivery alone. The price: a crash between a
// statement and its ack runs at most this many statements again on redelivery.
constexpr size_t kAckBatch = 16;
constexpr auto kAckDelay = std::chrono::milliseconds(2);
constexpr size_t kInHand = 4;

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::duration Since(const std::atomic<int64_t>& ticks, Clock::time_point now) {
    return now - Clock::time_point(Clock::duration(ticks.load()));
}

struct Consumer {
    std::string queue;
    std::string tag;
    Inbox inbox;
    // Another consumer takes from the same queue. Its statements are never sent ahead: after a
    // lost connection the broker may give the copy of one that ran to the other consumer, which
    // cannot know it ran.
    bool shared = false;
};

// The consumer whose task this is; none on other tasks.
Consumer*& TaskConsumer() { return taskUtil::TaskLocal<Consumer*>(); }

struct Ack {
    uint64_t generation;
    uint64_t tag;
};

// The connection is used by one task at a time: whoever holds it (busy_) sends the waiting
// acknowledgements and reads what has arrived. The consumers are fibers of one thread, which
// also watches the connection and their database connections: it sleeps only when none of
// them has anything ready, so under load no other thread has to be woken for a delivery, an
// answer or an ack. The I/O task reconnects, and reads the connection when that thread is
// held up.
class Broker {
public:
    explicit Broker(Options opt)
        : opt_(std::move(opt)),
          masked_(MaskURI(opt_.uri)),
          endpoint_(ParseURI(opt_.uri)),
          prefetch_(static_cast<uint16_t>(std::clamp(opt_.prefetch, 1, 65535))) {
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }

    // Start-up, on the main task: the first attempt, logged as such.
    void Start() {
        up_ = Setup();
        taskUtil::Go("rabbitmq-io", [this] { Run(); });
    }

    void Consume(Handler handler) {
        static std::atomic<int> seq{0};
        for (int64_t n : opt_.dbNums) {
            auto c = std::make_unique<Consumer>();
            c->queue = QueueName(opt_.queuePrefix, n);
            c->tag = fmtUtil::Format("ctag-%s-%d", program_invocation_short_name, ++seq);
            byTag_[c->tag] = c.get();
            consumers_.push_back(std::move(c));
        }
        for (auto& a : consumers_)
            for (auto& b : consumers_) a->shared = a->shared || (a != b && a->queue == b->queue);
        consumeWanted_.store(true);
        Wake();
        taskUtil::Go("mq-consumers", [this, handler] {
            std::vector<std::function<void()>> fibers{[this] { ServiceLoop(); }};
            for (auto& c : consumers_) {
                Consumer* cp = c.get();
                fibers.push_back([this, cp, &handler] {
                    taskUtil::TaskScope task("rabbitmq-consumer");
                    ConsumerLoop(*cp, handler);
                });
            }
            taskUtil::FdLoop loop;
            // Nothing is ready: the acks held back for a batch go out before the thread sleeps.
            loop.Run(std::move(fibers), [this] {
                if (acksWaiting_.load()) Service(false);
            });
        });
    }

private:
    // ---- holding the connection

    bool TryEnter() { return !busy_.exchange(true); }
    void Enter() {
        while (busy_.exchange(true)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    void Leave() {
        busy_.store(false);
        if (acksWaiting_.load()) Service(false);
    }

    // Sends the waiting acks and reads the connection once, unless another task is at it:
    // that one sends what was posted meanwhile before it lets go (see the check below).
    void Service(bool readSocket) {
        while (TryEnter()) {
            Serve(readSocket);
            busy_.store(false);
            // An ack posted while we held the connection found it taken: it is ours to send.
            if (!acksWaiting_.load()) return;
            readSocket = false;
        }
    }

    // Held: acknowledgements out, then what has arrived in.
    void Serve(bool readSocket) {
        if (!up_) {
            DrainAcks();  // all stale now: logged and dropped
            return;
        }
        if (consumeWanted_.load() && !registered_) {
            seenConsumers_ = true;
            RegisterConsumers();
            registered_ = true;
        }
        DrainAcks();
        if (!session_.ChannelOpen()) {
            Lost("channel closed");
            return;
        }
        Err err = session_.Pump(
                [this](const std::string& consumerTag, uint64_t tag, bool redelivered, std::string body) {
                    lastInbound_.store(Ticks(Clock::now()));
                    if (!seenConsumers_) return;
                    auto it = byTag_.find(consumerTag);
                    if (it == byTag_.end()) return;  // not ours: never acknowledged, the broker keeps it
                    it->second->inbox.Push(Delivery{tag, generation_, std::move(body), redelivered});
                    metrics::DeliveriesHeld(it->second->queue, 1);
                },
                kPumpBatch, readSocket);
        if (err) {
            Lost(*err);
            return;
        }
        buffered_.store(session_.Buffered());
    }

    // Connection, channel, prefetch and declarations. False when there is no usable channel.
    bool Setup() {
        if (!endpoint_) {
            logUtil::FatalLog("Failed to connect to RabbitMQ: %s，err:%s", masked_, "invalid AMQP URI");
            return false;
        }
        if (auto err = session_.Connect(*endpoint_)) {
            logUtil::FatalLog("Failed to connect to RabbitMQ: %s，err:%s", masked_, *err);
            return false;
        }
        lastInbound_.store(Ticks(Clock::now()));
        if (auto err = session_.OpenChannel()) {
            logUtil::FatalLog("Failed to open a channel，err:%s", *err);
            return false;
        }
        if (auto err = session_.Qos(prefetch_)) {
            logUtilPlus::ErrorLog("Failed to set the prefetch limit of RabbitMQ，err:%s", *err);
        }
        for (int64_t n : opt_.dbNums) {
            std::string name = QueueName(opt_.queuePrefix, n);
            if (auto err = session_.DeclareQueue(name)) {
                logUtil::FatalLog("Failed to declare a queue，queueName:%s,err:%s", name, *err);
            }
        }
        fd_.store(session_.Fd());
        metrics::BrokerUp(true);
        return true;
    }

    void RegisterConsumers() {
        if (auto err = session_.ConfirmSelect()) {
            // Written with %s: the formatter refuses %w, and the line must show the error's text.
            logUtilPlus::ErrorLog("channel could not be put into confirm mode: %s", *err);
        }
        for (auto& c : consumers_) {
            auto err = session_.Consume(c->queue, c->tag);
            metrics::ConsumerRegistered(c->queue, !err);
            if (err) {
                logUtilPlus::ErrorLog("Failed to register a consumer，err:%s", *err);
            }
        }
    }

    // Held.
    void Lost(const std::string& why) {
        logUtilPlus::ErrorLog("Lost the RabbitMQ connection %s，err:%s; reconnecting", masked_, why);
        ++generation_;
        up_ = false;
        registered_ = false;
        fd_.store(-1);
        buffered_.store(false);
        metrics::BrokerUp(false);
        // What the old channel delivered and nobody took yet comes again on the new one.
        if (seenConsumers_) {
            for (auto& c : consumers_) metrics::DeliveriesHeld(c->queue, -int64_t(c->inbox.DropBefore(generation_)));
        }
        Wake();  // the I/O task reconnects
    }

    // Held.
    void DrainAcks() {
        std::vector<Ack> acks;
        {
            std::lock_guard lk(mu_);
            acks.swap(acks_);
            acksWaiting_.store(0);
        }
        std::vector<uint64_t> tags;
        tags.reserve(acks.size());
        for (const Ack& a : acks) {
            if (a.generation != generation_ || !up_ || !session_.ChannelOpen()) {
                logUtilPlus::ErrorLog("Failed to acknowledge message, err:%s",
                                      "the channel that delivered it is closed; the broker delivers it again");
                continue;
            }
            tags.push_back(a.tag);
        }
        if (tags.empty()) return;
        if (auto err = session_.Ack(tags)) {
            for (size_t i = 0; i < tags.size(); ++i) logUtilPlus::ErrorLog("Failed to acknowledge message, err:%s", *err);
        }
    }

    // ---- the I/O task

    void Run() {
        Backoff backoff;
        Enter();
        if (up_ && !session_.ChannelOpen()) {
            Lost("channel closed while declaring the queues");
        } else if (up_) {
            backoff.Reset();
        }
        Leave();
        for (;;) {
            if (up_.load()) {
                WaitAndServe();
                continue;
            }
            WaitWake(backoff.Next());
            Enter();
            bool ok = Setup();
            if (ok) {
                up_ = true;
                logUtilPlus::InfoLog("Connected to RabbitMQ again: %s", masked_);
                metrics::BrokerReconnected();
                Serve(false);  // registers the consumers again
                if (up_ && session_.ChannelOpen()) backoff.Reset();
            }
            Leave();
        }
    }

    // Waits for work: the socket while a consumer waits for messages (or before there are
    // consumers), otherwise only for a wake-up or a gap in the consumers' own reading.
    void WaitAndServe() {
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
        if (readable || gap) {
            Enter();
        } else if (!TryEnter()) {
            return;  // woken only: whoever holds the connection does the work
        }
        if (up_) {
            if (n < 0 && pollErrno != EINTR) {
                Lost(fmtUtil::Format("poll: %s", std::string(strerror(pollErrno))));
            } else if (watch && Since(lastInbound_, now) > kSilenceLimit) {
                Lost("no heartbeat from the broker");
            } else {
                // A wait that ran out still reads: the library sends heartbeats on its reads.
                Serve(readable || gap || session_.Buffered());
            }
        }
        Leave();
    }

    // ---- the consumers' thread

    // Reads the connection whenever it has something, and at least every kServicePeriodMs.
    void ServiceLoop() {
        for (;;) {
            int fd = fd_.load();
            int period = buffered_.load() ? 0 : kServicePeriodMs;
            short seen = taskUtil::WaitFd(fd, POLLIN, period);
            auto now = Clock::now();
            if (seen) lastInbound_.store(Ticks(now));
            if (fd >= 0 && Since(lastInbound_, now) > kSilenceLimit) {
                Enter();
                if (up_ && fd_.load() == fd && Since(lastInbound_, Clock::now()) > kSilenceLimit) {
                    Lost("no heartbeat from the broker");
                }
                Leave();
                continue;
            }
            ConsumerService();
        }
    }

    void ConsumerLoop(Consumer& c, const Handler& handler) {
        TaskConsumer() = &c;
        metrics::ConsumerQueue(c.queue);  // its statements count for this queue
        std::deque<std::string> ranAhead;  // bodies whose redelivered copies are not run again
        for (;;) {
            Delivery d;
            if (!c.inbox.TryPop(d)) {
                Flush();  // our last ack out
                if (!c.inbox.TryPop(d)) d = c.inbox.Pop();
            }
            // The statements sent ahead before a lost connection ran: their copies, which the
            // broker delivers again in the same order, are acknowledged without a second run.
            if (d.redelivered && !ranAhead.empty() && ranAhead.front() == d.body) {
                ranAhead.pop_front();
                PostAck(d.generation, d.tag);
                metrics::DeliveriesHeld(c.queue, -1);
                if (!AcksCanWait(c)) Flush();
                continue;
            }
            // Copies come first on the new connection: a fresh message there ends the wait for them.
            if (!d.redelivered && d.generation == generation_.load()) ranAhead.clear();
            std::optional<std::string> err;
            try {
                err = handler(d.body);
            } catch (const std::exception& e) {
                err = std::string(e.what());
            } catch (...) {
                err = std::string("unknown exception");
            }
            if (err) logUtilPlus::ErrorLog("Failed to handle message, err:%s", *err);
            // A claimed one may have run before its handler was called; if the connection that
            // delivered it is gone, its ack cannot go and the broker sends a copy.
            if (d.claimed && d.generation != generation_.load()) ranAhead.push_back(std::move(d.body));
            PostAck(d.generation, d.tag);
            metrics::DeliveriesHeld(c.queue, -1);
            // The ack leaves now, or with the next ones of a batch while this consumer has its
            // next messages in hand; at the latest before the thread sleeps.
            if (!AcksCanWait(c)) Flush();
        }
    }

    // Only while this consumer has its next messages already: then nothing needs reading yet.
    bool AcksCanWait(Consumer& c) {
        return acksWaiting_.load() < kAckBatch && Since(lastService_, Clock::now()) < kAckDelay &&
               c.inbox.Size() >= kInHand;
    }

    // A turn at the connection on the consumers' thread; the I/O task stays out of the way
    // while these come.
    void ConsumerService() {
        lastService_.store(Ticks(Clock::now()));
        Service(true);
    }
    // The waiting acks out. Reading is left to the service fiber, which the loop wakes when
    // something has arrived: a consumer looking for itself would mostly find nothing.
    void Flush() {
        lastService_.store(Ticks(Clock::now()));
        Service(false);
    }

    void PostAck(uint64_t generation, uint64_t tag) {
        std::lock_guard lk(mu_);
        acks_.push_back(Ack{generation, tag});
        acksWaiting_.fetch_add(1);
    }

    void Wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(wakeFd_, &one, sizeof one);
    }
    void ClearWake() {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
    }
    // Between reconnection attempts; acks posted meanwhile are logged and dropped.
    void WaitWake(std::chrono::seconds d) {
        auto until = Clock::now() + d;
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            pollfd fd{wakeFd_, POLLIN, 0};
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            if (poll(&fd, 1, static_cast<int>(ms) + 1) > 0) ClearWake();
            Service(false);
        }
    }

    const Options opt_;
    const std::string masked_;
    const std::optional<Endpoint> endpoint_;
    const uint16_t prefetch_;
    int wakeFd_ = -1;

    std::atomic<bool> busy_{false};
    // Used only while holding the connection (the main task's Setup comes before any other task).
    Session session_;
    std::atomic<uint64_t> generation_ = 0;  // also read by the consumer tasks
    bool registered_ = false;
    bool seenConsumers_ = false;  // consumers_ may be read once consumeWanted_ was seen
    std::atomic<bool> up_{false};
    std::atomic<int> fd_{-1};

    // Owned by the I/O task.
    bool watching_ = false;

    std::atomic<int64_t> lastService_{0};  // a consumer's last turn at the connection
    std::atomic<int64_t> lastInbound_{0};
    std::atomic<bool> buffered_{false};  // frames read and not handled yet

    // Filled by ConsumeData before consumeWanted_ is set, read-only afterwards.
    std::vector<std::unique_ptr<Consumer>> consumers_;
    std::map<std::string, Consumer*> byTag_;
    std::atomic<bool> consumeWanted_{false};

    std::mutex mu_;
    std::vector<Ack> acks_;
    std::atomic<size_t> acksWaiting_{0};  // acks_.size(), readable without the lock
};

// Lives for the life of the process.
Broker* g_broker = nullptr;

}  // namespace

void Init(Options options) {
    if (options.uri.empty()) {
        logUtilPlus::WarnLog("%s", "rabbitmq_address is empty: no statement queue is consumed");
        return;
    }
    g_broker = new Broker(std::move(options));
    g_broker->Start();
}

void Init() {
    Options o;
    o.uri = configYaml::Rabbitmq();
    o.queuePrefix = configYaml::RabbitMQName();
    o.dbNums = configYaml::GetDBNum();
    o.prefetch = static_cast<int>(std::clamp<int64_t>(configYaml::MqPrefetch(), 1, 65535));
    Init(std::move(o));
}

void ConsumeData(Handler handler) {
    if (!g_broker) return;
    g_broker->Consume(std::move(handler));
}

std::optional<std::string> Upcoming(size_t i, size_t maxBytes) {
    Consumer* c = TaskConsumer();
    if (!c || c->shared) return std::nullopt;
    return c->inbox.Claim(i, maxBytes);
}

}  // namespace rabbitmq
