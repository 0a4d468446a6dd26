#include "center/common/rabbitmq/rabbitmq.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/rabbitmq/backoff.h"
#include "center/common/rabbitmq/inbox.h"
#include "center/common/rabbitmq/session.h"
#include "center/common/rabbitmq/uri.h"
#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/taskUtil/taskUtil.h"

namespace rabbitmq {
namespace {

using Clock = std::chrono::steady_clock;

// The broker sends a heartbeat at least every 10 s; this much silence means it is gone.
constexpr auto kSilenceLimit = std::chrono::seconds(30);
// Deliveries read per pass before pending acknowledgements are sent again.
constexpr int kPumpBatch = 512;


struct Consumer {
    std::string queue;
    std::string tag;
    Inbox inbox;
};

struct Ack {
    uint64_t generation;
    uint64_t tag;
};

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
        bool up = Setup();
        taskUtil::Go("rabbitmq-io", [this, up] { Run(up); });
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
        {
            std::lock_guard lk(mu_);
            consumeWanted_ = true;
        }
        Wake();
        for (auto& c : consumers_) {
            Consumer* cp = c.get();
            taskUtil::Go("rabbitmq-consumer " + cp->queue, [this, cp, handler] { ConsumerLoop(*cp, handler); });
        }
    }

private:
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
        lastInbound_ = Clock::now();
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
        return true;
    }

    void RegisterConsumers() {
        if (auto err = session_.ConfirmSelect()) {
            // Written with %s: the formatter refuses %w, and the line must show the error's text.
            logUtilPlus::ErrorLog("channel could not be put into confirm mode: %s", *err);
        }
        for (auto& c : consumers_) {
            if (auto err = session_.Consume(c->queue, c->tag)) {
                logUtilPlus::ErrorLog("Failed to register a consumer，err:%s", *err);
            }
        }
    }

    void Run(bool up) {
        Backoff backoff;
        bool registered = false;
        if (up && session_.ChannelOpen()) backoff.Reset();
        if (up && !session_.ChannelOpen()) {
            Lost("channel closed while declaring the queues");
            up = false;
        }
        for (;;) {
            if (!up) {
                WaitWake(backoff.Next());
                DrainAcks();  // all stale now: logged and dropped
                up = Setup();
                registered = false;
                if (!up) continue;
                logUtilPlus::InfoLog("Connected to RabbitMQ again: %s", masked_);
            }
            bool wanted;
            {
                std::lock_guard lk(mu_);
                wanted = consumeWanted_;
            }
            if (wanted) seenConsumers_ = true;
            if (wanted && !registered) {
                RegisterConsumers();
                registered = true;
            }
            if (session_.ChannelOpen()) {
                backoff.Reset();
            }
            DrainAcks();
            if (!session_.ChannelOpen()) {
                Lost("channel closed");
                up = false;
                continue;
            }
            if (auto err = WaitAndRead()) {
                Lost(*err);
                up = false;
            }
        }
    }

    // Waits for the socket or a wake-up (at most 1 s, so heartbeats go out) and reads.
    std::optional<std::string> WaitAndRead() {
        pollfd fds[2] = {{session_.Fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int timeout = session_.Buffered() ? 0 : 1000;
        if (BeginWait()) timeout = 0;
        int n = poll(fds, 2, timeout);
        int pollErrno = errno;
        EndWait(fds[1].revents & POLLIN);
        if (n < 0 && pollErrno != EINTR) return fmtUtil::Format("poll: %s", std::string(strerror(pollErrno)));
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) lastInbound_ = Clock::now();
        if (Clock::now() - lastInbound_ > kSilenceLimit) return std::string("no heartbeat from the broker");
        return session_.Pump(
            [this](const std::string& consumerTag, uint64_t tag, std::string body) {
                lastInbound_ = Clock::now();
                if (!seenConsumers_) return;
                auto it = byTag_.find(consumerTag);
                if (it == byTag_.end()) return;  // not ours: never acknowledged, the broker keeps it
                it->second->inbox.Push(Delivery{tag, generation_, std::move(body)});
            },
            kPumpBatch, fds[0].revents != 0 || (n == 0 && timeout > 0));
    }

    void Lost(const std::string& why) {
        logUtilPlus::ErrorLog("Lost the RabbitMQ connection %s，err:%s; reconnecting", masked_, why);
        ++generation_;
        // What the old channel delivered and nobody took yet comes again on the new one.
        if (seenConsumers_) {
            for (auto& c : consumers_) c->inbox.DropBefore(generation_);
        }
    }

    void DrainAcks() {
        std::vector<Ack> acks;
        {
            std::lock_guard lk(mu_);
            acks.swap(acks_);
        }
        std::vector<uint64_t> tags;
        tags.reserve(acks.size());
        for (const Ack& a : acks) {
            if (a.generation != generation_ || !session_.ChannelOpen()) {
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

    void ConsumerLoop(Consumer& c, const Handler& handler) {
        for (;;) {
            Delivery d = c.inbox.Pop();
            std::optional<std::string> err;
            try {
                err = handler(d.body);
            } catch (const std::exception& e) {
                err = std::string(e.what());
            } catch (...) {
                err = std::string("unknown exception");
            }
            if (err) logUtilPlus::ErrorLog("Failed to handle message, err:%s", *err);
            PostAck(d.generation, d.tag);
        }
    }

    // Acks go out at once (a handled statement must not run again after a crash); those that
    // gather while the I/O task is busy leave together on its next pass. Only a waiting I/O
    // task is woken: a busy one drains them before it waits again.
    void PostAck(uint64_t generation, uint64_t tag) {
        bool wake;
        {
            std::lock_guard lk(mu_);
            acks_.push_back(Ack{generation, tag});
            wake = ioWaiting_ && !wakeSent_;
            if (wake) wakeSent_ = true;
        }
        if (wake) Wake();
    }

    // I/O task, around each wait: true when acks came in since the last drain (no waiting then).
    bool BeginWait() {
        std::lock_guard lk(mu_);
        ioWaiting_ = acks_.empty();
        return !ioWaiting_;
    }
    void EndWait(bool woken) {
        if (woken) ClearWake();
        std::lock_guard lk(mu_);
        ioWaiting_ = wakeSent_ = false;
    }

    void Wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(wakeFd_, &one, sizeof one);
    }
    void ClearWake() {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
    }
    void WaitWake(std::chrono::seconds d) {
        auto until = Clock::now() + d;
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            pollfd fd{wakeFd_, POLLIN, 0};
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            int n = BeginWait() ? 0 : poll(&fd, 1, static_cast<int>(ms) + 1);
            EndWait(n > 0);
            DrainAcks();
        }
    }

    const Options opt_;
    const std::string masked_;
    const std::optional<Endpoint> endpoint_;
    const uint16_t prefetch_;
    int wakeFd_ = -1;

    // Owned by the I/O task (the main task until it starts).
    Session session_;
    uint64_t generation_ = 0;
    Clock::time_point lastInbound_;
    bool seenConsumers_ = false;  // consumers_ may be read once consumeWanted_ was seen

    // Filled by ConsumeData before consumeWanted_ is set, read-only afterwards.
    std::vector<std::unique_ptr<Consumer>> consumers_;
    std::map<std::string, Consumer*> byTag_;

    std::mutex mu_;
    bool consumeWanted_ = false;
    std::vector<Ack> acks_;
    bool ioWaiting_ = false;  // the I/O task is in (or about to enter) its wait
    bool wakeSent_ = false;   // and has been woken already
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

}  // namespace rabbitmq
