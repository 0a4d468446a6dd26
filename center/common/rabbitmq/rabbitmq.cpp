/*
 * Keeps one process-wide broker, joining the connection to its consumers. Init creates it,
 * ConsumeData starts consumers on it and Stop shuts both down; with an empty address it stays
 * null, and Stop then reports success.
 */
#include "center/common/rabbitmq/rabbitmq.h"

#include <algorithm>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/rabbitmq/consumers.h"
#include "center/common/rabbitmq/link.h"
#include "tessel/logUtilPlus/logUtilPlus.h"

namespace rabbitmq {
namespace {

struct Broker {
    // Members initialise in declaration order, so opt copies o before link moves from it.
    explicit Broker(Options o) : opt(o), link(std::move(o)), consumers(link) {}
    const Options opt;
    Link link;
    Consumers consumers;
    bool consuming = false;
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
    g_broker->link.Start();
}

void Init() {
    Options o;
    o.uri = configYaml::Rabbitmq();
    o.caFile = configYaml::RabbitmqCaFile();
    o.exclusive = configYaml::MqExclusiveConsumer();
    std::string type = configYaml::MqQueueType();
    // Any other text, empty included, selects Classic.
    o.type = type == "quorum" ? QueueType::Quorum : type == "stream" ? QueueType::Stream : QueueType::Classic;
    o.streamMaxAge = configYaml::MqStreamMaxAge();
    o.queuePrefix = configYaml::RabbitMQName();
    o.dbNums = configYaml::GetDBNum();
    // Clamped while still 64-bit, so a huge value cannot wrap when narrowed: 0 becomes 1, 70000
    // becomes 65535.
    o.prefetch = static_cast<int>(std::clamp<int64_t>(configYaml::MqPrefetch(), 1, 65535));
    Init(std::move(o));
}

void ConsumeData(HandlerFactory makeHandler) {
    if (!g_broker) return;
    g_broker->consuming = true;
    g_broker->consumers.Start(g_broker->opt, makeHandler);
}

bool Stop(std::chrono::steady_clock::time_point deadline) {
    if (!g_broker) return true;
    g_broker->link.CancelConsumers();
    bool finished = !g_broker->consuming || g_broker->consumers.Stop(deadline);
    // Comes after the consumers' stop because Close sends the acks posted so far; later ones are
    // dropped.
    g_broker->link.Close();
    return finished;
}

}  // namespace rabbitmq
