// quistel: the SQL executor service. Start-up runs each module in dependency order.
#include <chrono>
#include <thread>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "center/common/metrics/quistel.h"
#include "center/common/rabbitmq/rabbitmq.h"
#include "center/quistel/entry.h"
#include "center/quistel/internal/sqlErrList.h"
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

int main() {
    stopUtil::BlockSignals();  // before any thread: only the stop watcher takes SIGTERM and SIGINT
    netUtil::RaiseFileLimit();  // the soft descriptor limit up to the hard one
    debugUtil::Init();   // debug switch and console colour
    stopUtil::OnStopping(notifyUtil::Stopping);  // STOPPING=1 to the service manager
    stringUtil::Init();  // text tables
    logUtil::Init();     // log facade with the file writer
    esLogUtil::Init("quistel");  // Elasticsearch sink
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
