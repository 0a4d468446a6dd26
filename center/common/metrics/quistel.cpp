/*
 * Keeps one record per configured queue in a single process-wide state, and from it feeds the
 * metrics and two of the readiness checks. Start-up order matters: InitQuistel fills the state,
 * then the broker hooks, StatementTimer and JournalLine update it, and StartQuistel adds the
 * listener and the count refresh only if that state exists. Hooks find their queue by name and
 * touch only counters or atomics, so they take no lock here. WriteQueues turns the atomics into
 * samples, while a separate task keeps asking the broker for ready-message counts.
 */
#include "center/common/metrics/quistel.h"

#include <algorithm>
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "center/common/metrics/common.h"
#include "center/common/metrics/endpoints.h"
#include "center/common/metrics/readiness.h"
#include "center/common/rabbitmq/session.h"
#include "center/common/rabbitmq/uri.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/taskUtil/fiber.h"
#include "tessel/taskUtil/taskUtil.h"

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

// The pause after a pass, not its period: a pass that takes 4 s makes the next one start 14 s
// after it did.
constexpr auto kReadyRefresh = std::chrono::seconds(10);

// Holds atomics, so it cannot be moved: the map keeps it behind a unique_ptr. The address stays
// the same until the process ends, which StatementTimer relies on when it keeps the pointer.
struct Queue {
    promUtil::Counter* ran = nullptr;
    promUtil::Counter* refused = nullptr;
    promUtil::Counter* faulted = nullptr;
    promUtil::Histogram* duration = nullptr;
    promUtil::Gauge unacked;  // written by the collector below
    // A plain int because only InitQuistel writes it, before other tasks read it.
    int consumersWanted = 0;
    // Raised by each successful registration and set back to zero when the broker is lost;
    // ConsumersCheck compares it with consumersWanted.
    std::atomic<int> consumers{0};
    std::atomic<int64_t> ready{-1};  // -1: not known yet
    std::atomic<int64_t> applied{-1};  // a stream's next offset to apply; -1: not a stream or not known
    // Starting at -1 makes seen + 1 equal 0, so a stream with an applied offset but no delivery
    // yet shows a lag of 0.
    std::atomic<int64_t> seen{-1};     // the newest offset delivered
};

// The set of queues is fixed after start-up and only the values inside the entries change; adding
// or removing a queue later would race with the lookups.
struct State {
    // Filled by InitQuistel before the broker starts, read without a lock afterwards.
    std::map<std::string, std::unique_ptr<Queue>> queues;
    std::atomic<bool> brokerUp{false};
    promUtil::Counter* reconnects = nullptr;
    promUtil::Counter* journalWritten = nullptr;
    promUtil::Counter* journalFailed = nullptr;
};

// Null until InitQuistel has run; the hooks test for that and do nothing, so code using them also
// works in a process without these metrics.
State* g_state = nullptr;

// Null means either no state or an unconfigured queue; callers treat both alike and drop the
// event.
Queue* Find(const std::string& name) {
    if (!g_state) return nullptr;
    auto it = g_state->queues.find(name);
    return it == g_state->queues.end() ? nullptr : it->second.get();
}


// ---- ready messages: passive declarations on a connection of our own, so that a queue that
// has gone missing closes only our channel, never the consumers'. A pass is short: no heartbeats,
// and every wait is bounded by a few seconds.

constexpr rabbitmq::Timing kCountTiming{std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5), 0};

using errorUtil::Error;

// One pass: connect, declare each queue passively, read its message count, close.
Error RefreshReady(const rabbitmq::Endpoint& ep, const std::string& caFile) {
    // A new session for each pass, so no channel or connection state of a failed pass carries over
    // into the next.
    rabbitmq::Session session(kCountTiming);
    if (Error err = session.Open(ep, caFile)) return err;
    // A fault keeps its own text under a prefix, while a refusal is replaced by a fixed sentence.
    if (Error err = session.Login(ep)) {
        if (err.IsFault()) return err.Prefixed("login: ");
        return Error::Refused("login: refused by the broker");
    }
    for (auto& [name, q] : g_state->queues) {
        // A queue that is missing closes the channel: the next one opens it again.
        if (!session.ChannelOpen() && session.OpenChannel()) return Error::Unreachable("cannot open a channel");
        auto count = session.ReadyCount(name);
        if (count.Ok()) {
            q->ready.store(int64_t(count.Value()), std::memory_order_relaxed);
            continue;
        }
        // A fault ends the pass at once; counts already stored in this pass are wiped by ReadyLoop
        // if no other node answers.
        if (count.Err().IsFault()) return count.Err().Prefixed("declare: ");
        q->ready.store(-1, std::memory_order_relaxed);  // gone: nothing to report
        // Going on needs a live connection with a closed channel, the state a missing queue leaves
        // behind; the next turn of the loop then opens a channel again. Any other state ends the
        // pass.
        if (!session.Connected() || session.ChannelOpen())
            return Error::Unreachable("declare: the broker closed the connection");
    }
    session.Close();
    return {};
}

// Any node of the cluster can count: the nodes in turn until one answers, the last that did first.
Error RefreshReady(const std::vector<rabbitmq::Endpoint>& nodes, size_t& first, const std::string& caFile) {
    // With no nodes the loop is skipped and this empty error is returned, which counts as success.
    Error err;
    for (size_t i = 0; i < nodes.size(); ++i) {
        // With three nodes and first = 2 the order is 2, 0, 1. The caller keeps first between
        // passes, so a node that answered is asked first next time.
        size_t at = (first + i) % nodes.size();
        err = RefreshReady(nodes[at], caFile);
        if (!err) {
            first = at;
            return {};
        }
        // Each failure overwrites the one before, so the caller sees only the reason of the last
        // node tried.
        err = Error::Unreachable(nodes[at].masked + ": " + err.Text());
    }
    return err;
}

// Takes copies because it never returns and so outlives whatever its caller held.
void ReadyLoop(std::vector<rabbitmq::Endpoint> nodes, std::string caFile) {
    bool failing = false;
    size_t first = 0;
    for (;;) {
        auto err = RefreshReady(nodes, first, caFile);
        if (err) {
            // After a failed pass no count is kept, not even one read moments ago: the samples
            // disappear instead of showing a stale figure.
            for (auto& [name, q] : g_state->queues) q->ready.store(-1, std::memory_order_relaxed);
            // Said once per failing stretch: the consumers' own connection logs its losses.
            if (!failing) logUtilPlus::WarnLog("Ready-message counts unavailable: %s", err.Text());
        }
        // A pass that succeeds clears the flag, so the next failure is logged again.
        failing = bool(err);
        std::this_thread::sleep_for(kReadyRefresh);
    }
}

// Values are loaded one by one while hooks go on storing, so a page is not a snapshot of one
// instant. Figures marked -1 get no sample, which tells unknown apart from zero.
void WriteQueues(promUtil::Writer& w) {
    w.Family("quistel_unacked_deliveries", "Deliveries held and not yet acknowledged, by queue.", promUtil::Type::Gauge);
    for (const auto& [name, q] : g_state->queues) w.Sample("quistel_unacked_deliveries", {{"queue", name}}, q->unacked.Value());
    w.Family("quistel_queue_ready_messages",
             "Messages waiting on the broker, by queue (passive declaration, at most every 10 s).",
             promUtil::Type::Gauge);
    for (const auto& [name, q] : g_state->queues) {
        int64_t n = q->ready.load(std::memory_order_relaxed);
        // An empty queue is written as 0; only an unknown count is left out.
        if (n >= 0) w.Sample("quistel_queue_ready_messages", {{"queue", name}}, double(n));
    }
    w.Family("quistel_stream_applied_offset",
             "A stream queue's next offset to apply, as committed in the position table.", promUtil::Type::Gauge);
    for (const auto& [name, q] : g_state->queues) {
        if (int64_t a = q->applied.load(std::memory_order_relaxed); a >= 0)
            w.Sample("quistel_stream_applied_offset", {{"queue", name}}, double(a));
    }
    w.Family("quistel_stream_lag_messages",
             "A stream queue's messages delivered to quistel and not yet applied (newest delivered offset + 1 "
             "- applied offset).",
             promUtil::Type::Gauge);
    for (const auto& [name, q] : g_state->queues) {
        int64_t a = q->applied.load(std::memory_order_relaxed), seen = q->seen.load(std::memory_order_relaxed);
        // Newest delivered 41 and next to apply 40 give 2, the messages 40 and 41. The clamp
        // covers an applied offset ahead of seen: nothing delivered yet and applied 40 would give
        // -40, and is shown as 0.
        if (a >= 0) w.Sample("quistel_stream_lag_messages", {{"queue", name}}, double(std::max<int64_t>(0, seen + 1 - a)));
    }
    w.Family("quistel_broker_up", "Whether the broker connection and its channel are usable.", promUtil::Type::Gauge);
    w.Sample("quistel_broker_up", {}, g_state->brokerUp.load() ? 1.0 : 0.0);
}

// Only reads a flag, which is why it can run inline in the probe. An inline check's text goes into
// the reply body unescaped, so it is kept to a plain phrase.
errorUtil::Error BrokerCheck() {
    if (!g_state->brokerUp.load()) return errorUtil::Error::Unreachable("not connected");
    return {};
}

// Names a queue when it has fewer consumers than configured, not just when it has none: with 2
// wanted and 1 registered it is listed. Reads g_state unchecked, since StartQuistel builds the
// probe only when the state exists.
errorUtil::Error ConsumersCheck() {
    std::string missing;
    for (const auto& [name, q] : g_state->queues)
        if (q->consumers.load() < q->consumersWanted) missing += (missing.empty() ? "" : " ") + name;
    if (missing.empty()) return {};
    return errorUtil::Error::Unreachable("no consumer on " + missing);
}

}  // namespace

// Runs once, before any hook can be called: the pointer is set first and the map filled
// afterwards, with no lock to hide the half-built state.
void InitQuistel(const std::vector<std::string>& queues) {
    promUtil::Registry& r = Registry();
    g_state = new State;  // hooks run on the broker's tasks until the process ends
    auto& statements = r.AddCounterFamily("quistel_statements_total",
                                          "Statements by queue and outcome: ran, refused (by the database), "
                                          "faulted (could not be run; journaled).",
                                          {"queue", "outcome"});
    auto& duration = r.AddHistogramFamily("quistel_statement_duration_seconds",
                                          "Time a statement took, by queue, in seconds.", {"queue"},
                                          promUtil::DurationBuckets());
    for (const auto& name : queues) {
        // The first mention of a name creates its entry and later ones only raise the wanted
        // count: a, a, b gives two entries, with 2 consumers wanted on a and 1 on b.
        auto& q = g_state->queues[name];
        if (!q) {
            q = std::make_unique<Queue>();
            // Looked up here once, so that finishing a statement only follows pointers instead of
            // searching by label.
            q->ran = &statements.Get({name, "ran"});
            q->refused = &statements.Get({name, "refused"});
            q->faulted = &statements.Get({name, "faulted"});
            q->duration = &duration.Get({name});
        }
        ++q->consumersWanted;
    }
    g_state->reconnects = &r.AddCounter("quistel_broker_reconnects_total", "Broker connections made again after a loss.");
    g_state->journalWritten =
            &r.AddCounter("quistel_journal_lines_written_total", "Statements appended to the failed-statement journal.");
    g_state->journalFailed = &r.AddCounter("quistel_journal_write_failures_total",
                                           "Statements lost because the journal could not be written.");
    InitCommon("quistel");
    // Added after the queues are in place, because the collector walks the map without a lock.
    r.AddCollector(WriteQueues);
}

void InitQuistel() {
    std::vector<std::string> queues;
    for (int64_t n : configYaml::GetDBNum()) queues.push_back(rabbitmq::QueueName(configYaml::RabbitMQName(), n));
    InitQuistel(queues);
}

// Up sets only the flag; readiness still waits for the consumers to register. Down zeroes their
// counts, because they register anew: without it, 2 consumers would count as 4 after one
// reconnection and hide a missing one.
void BrokerUp(bool up) {
    if (!g_state) return;
    g_state->brokerUp.store(up);
    if (!up)
        for (auto& [name, q] : g_state->queues) q->consumers.store(0);
}

void BrokerReconnected() {
    if (g_state) g_state->reconnects->Inc();
}

// A failed registration changes nothing, so the count stays short and ConsumersCheck goes on
// naming the queue.
void ConsumerRegistered(const std::string& queue, bool ok) {
    if (Queue* q = Find(queue); q && ok) q->consumers.fetch_add(1);
}

// Every positive delta needs its negative counterpart from the caller, also after a lost
// connection: BrokerUp does not reset this gauge.
void DeliveriesHeld(const std::string& queue, int64_t delta) {
    if (Queue* q = Find(queue)) q->unacked.Add(double(delta));
}

// Stored as given, even when lower than before, so the figure follows the committed position back
// if that is rewound.
void StreamApplied(const std::string& queue, int64_t nextOffset) {
    if (Queue* q = Find(queue)) q->applied.store(nextOffset, std::memory_order_relaxed);
}

void StreamSeen(const std::string& queue, int64_t offset) {
    // Moves forward only, so an older offset delivered again does not shrink the lag. Load and
    // store are two steps, which suits one caller at a time per queue.
    if (Queue* q = Find(queue); q && offset > q->seen.load(std::memory_order_relaxed))
        q->seen.store(offset, std::memory_order_relaxed);
}

// The queue is looked up once and kept as a void pointer, because Queue is known only in this
// source file.
StatementTimer::StatementTimer(const std::string& queue) : start_(Clock::now()), queue_(Find(queue)) {}

// Recording in the destructor covers every way out of the scope, exceptions included; a statement
// left that way without Refused or Faulted counts as ran.
StatementTimer::~StatementTimer() {
    auto* q = static_cast<Queue*>(queue_);
    if (!q) return;
    (outcome_ == 0 ? q->ran : outcome_ == 1 ? q->refused : q->faulted)->Inc();
    q->duration->Observe(std::chrono::duration<double>(Clock::now() - start_).count());
}

void JournalLine(bool written) {
    if (g_state) (written ? g_state->journalWritten : g_state->journalFailed)->Inc();
}

// Without an address nothing is started, but the hooks keep counting.
void StartQuistel() {
    const std::string& address = configYaml::MetricsAddress();
    if (address.empty() || !g_state) return;
    // With no broker configured, or a list that does not parse, no refresh runs: ready stays at -1
    // and its samples are absent, while the listener starts all the same.
    if (auto nodes = rabbitmq::ParseURIList(configYaml::Rabbitmq()); nodes && !configYaml::Rabbitmq().empty())
        taskUtil::Go("mq-ready-count", [nodes = *nodes, caFile = configYaml::RabbitmqCaFile()] { ReadyLoop(nodes, caFile); });
    // The two broker checks read atomics and run inline; the database check may block, so it gets
    // its own thread and 1000 ms to answer. A result is reused for 1000 ms.
    auto probe = std::make_shared<ReadinessProbe>(
            std::vector<Check>{{"broker", BrokerCheck, false}, {"consumers", ConsumersCheck, false},
                               {"admin_db", PingAdminDB, true}},
            std::chrono::milliseconds(1000), std::chrono::milliseconds(1000));
    // A task of its own, because serving blocks until the listener fails. The address is copied
    // into it, not referenced.
    taskUtil::Go("metrics-http", [address, probe] {
        // Lives as long as the server, that is until the process ends.
        auto* mux = new httpUtil::ServeMux;
        MountEndpoints(*mux, probe, nullptr);
        httpUtil::ServerOptions opt;
        opt.threads = 1;
        // Probers and scrapers only: a few connections, idle ones closed soon, so that a flood of
        // them cannot take the descriptors the databases and the broker need.
        opt.maxConnections = size_t(configYaml::MetricsMaxConnections());
        // Descriptors kept back for the databases, the broker, the journal and the logs.
        constexpr size_t kReserve = 256;
        rlimit nofile{};
        // If the limit cannot be read or is unlimited, the configured number stands.
        if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY &&
            opt.maxConnections + kReserve > nofile.rlim_cur) {
            // With a limit of 1024 and 1000 connections configured, 1256 exceeds 1024 and the cap
            // becomes 768. A limit of 264 or less would leave too little after the reserve, or
            // wrap around in the subtraction, so 8 is used.
            size_t cap = nofile.rlim_cur > kReserve + 8 ? size_t(nofile.rlim_cur) - kReserve : 8;
            logUtilPlus::WarnLog("metrics_max_connections %d leaves too few of the %d descriptors for the databases "
                                 "and the broker; the metrics listener takes at most %d",
                                 int64_t(opt.maxConnections), int64_t(nofile.rlim_cur), int64_t(cap));
            opt.maxConnections = cap;
        }
        opt.headerTimeoutSeconds = 5;
        opt.idleTimeoutSeconds = 5;
        opt.bodyTimeoutSeconds = 5;
        logUtilPlus::InfoLog("Metrics listener on %s", address);
        std::string err = httpUtil::ListenAndServe(address, *mux, opt);
        // quistel's work does not depend on it: the statements keep running.
        logUtilPlus::ErrorLog("Metrics listener on %s failed: %s; quistel goes on without it", address, err);
    });
}

}  // namespace metrics
