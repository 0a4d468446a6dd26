// quistel: the SQL executor service. Start-up runs each module in dependency order.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "center/common/cli/checkConfig.h"
#include "center/common/cli/cli.h"
#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "center/common/metrics/quistel.h"
#include "center/common/rabbitmq/rabbitmq.h"
#include "center/common/rabbitmq/session.h"
#include "center/common/rabbitmq/uri.h"
#include "center/quistel/entry.h"
#include "center/quistel/internal/sqlErrList.h"
#include "center/quistel/replay.h"
#include "framework/goroutineMgr/goroutineMgr.h"
#include "framework/monitorNewMgr/monitorNewMgr.h"
#include "tessel/debugUtil/debugUtil.h"
#include "tessel/esLogUtil/esLogUtil.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/netUtil/fileLimit.h"
#include "tessel/notifyUtil/notifyUtil.h"
#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/stopUtil/stopUtil.h"
#include "tessel/stringUtil/tables.h"

namespace {

const cli::Program kProgram{
    "quistel",
    "the SQL executor service",
    {{"replay", "FILE...", 1, true,
      {{"--dry-run", nullptr, "only list the statements"},
       {"--queue", "N", "publish them to the queue <mq_queue_name>:N (publisher confirms) instead of running them"}},
      "run the statements of journal files (ErrSql/<date>/<date> 09.txt) in order on the admin database; "
      "each file keeps only those that did not go"}},
};

std::vector<std::string> settingsChecks() {
    if (auto err = configYaml::CheckQuistelSettings()) return {err.Text()};
    return {};
}

// --connect: a login to each node of rabbitmq_address.
std::vector<connection::Probe> brokerChecks() {
    const auto& r = configYaml::ConfigYaml().Root;
    auto nodes = rabbitmq::ParseURIList(r.RabbitMQAddress);
    if (!nodes) return {};  // already named by the settings check
    std::vector<connection::Probe> out;
    rabbitmq::Timing timing;
    timing.heartbeatSeconds = 0;
    for (const rabbitmq::Endpoint& ep : *nodes) {
        rabbitmq::Session s(timing);
        rabbitmq::Session::Error err = s.Connect(ep, r.RabbitmqCaFile);
        if (!err) err = s.OpenChannel();
        s.Close();
        out.push_back({"rabbitmq_address: " + ep.masked + ": " + (err ? err.Text() : "ok"), bool(err)});
    }
    return out;
}

int replay(const cli::Parsed& opts) {
    quistel::ReplayOptions o;
    o.files = opts.operands;
    o.dryRun = opts.Has("--dry-run");
    if (opts.Has("--queue")) {
        std::string v = opts.Value("--queue");
        int64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || p != v.data() + v.size()) {
            std::fprintf(stderr, "quistel: --queue needs a number, not \"%s\"\n%s\n", v.c_str(), cli::Usage(kProgram).c_str());
            return 2;
        }
        o.queue = n;
    }
    return quistel::ReplayCommand(o);
}

}  // namespace

int main(int argc, char** argv) {
    const cli::Parsed opts = cli::Parse(kProgram, argc, argv);  // --help, --version and refusals end here
    configYaml::SetConfigPath(opts.configPath);
    const bool serve = opts.command.empty() && !opts.checkConfig;
    if (serve) stopUtil::BlockSignals();  // before any thread: only the stop watcher takes SIGTERM and SIGINT
    netUtil::RaiseFileLimit();  // the soft descriptor limit up to the hard one
    debugUtil::Init();   // debug switch and console colour
    stopUtil::OnStopping(notifyUtil::Stopping);  // STOPPING=1 to the service manager
    stringUtil::Init();  // text tables
    logUtil::Init();     // log facade with the file writer
    esLogUtil::Init("quistel");  // Elasticsearch sink
    if (opts.checkConfig) return cli::CheckConfig(opts.connect, {settingsChecks, nullptr, brokerChecks});
    if (opts.command == "replay") return replay(opts);
    configYaml::Init();  // configuration
    if (auto err = configYaml::CheckQuistelSettings()) stdLogUtil::Fatal(err.Text());  // settings that can never work
    esLogUtil::Start(configYaml::EsUrls(), configYaml::EsIndexPrefix());  // its indexer, when es_urls is set
    metrics::InitQuistel();  // metric families and the configured queues, before the broker
    rabbitmq::Init();    // broker connection, channel and queue declarations
    monitorNewMgr::Start(configYaml::MonitorCenterUrl());  // monitor loop
    goroutineMgr::Init();  // task-count check
    connection::Init();  // store connections: six MySQL databases then Redis
    internal::Init();    // statement module with its flusher task
    metrics::StartQuistel();  // listener on metrics_address, when set
    quistel::Init();     // entry module: the wait counter
    stopUtil::Watch(std::chrono::seconds(configYaml::ShutdownGraceSeconds()), quistel::Stop);  // orderly stop
    quistel::Run();      // entry: model handle, tables, consumer tasks, wait
}
