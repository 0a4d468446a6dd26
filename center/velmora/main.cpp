// velmora: the admin web API service. Start-up runs each module in dependency order.
#include <chrono>
#include <thread>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "framework/goroutineMgr/goroutineMgr.h"
#include "framework/monitorNewMgr/monitorNewMgr.h"
#include "tessel/debugUtil/debugUtil.h"
#include "tessel/esLogUtil/esLogUtil.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/pprofUtil/pprofUtil.h"
#include "tessel/stringUtil/tables.h"

int main() {
    pprofUtil::Init();   // before anything allocates much: heap sampling of the main thread
    debugUtil::Init();   // debug switch and console colour
    stringUtil::Init();  // text tables
    logUtil::Init();     // log facade with the file writer
    esLogUtil::Init("velmora");  // Elasticsearch sink
    // request-fault logging
    configYaml::Init();  // configuration: LOG, then config.yaml
    esLogUtil::Start(configYaml::EsUrls(), configYaml::EsIndexPrefix());  // its indexer, when es_urls is set
    // IP admission tables
    monitorNewMgr::Start(configYaml::MonitorCenterUrl());  // monitor loop
    goroutineMgr::Init();  // task-count check
    connection::Init();  // store connections: six MySQL databases then Redis
    // web framework and remarks registry
    // admin module registrations
    // entry: model handle, tables, HTTP server task, wait
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
