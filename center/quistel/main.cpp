// quistel: the SQL executor service. Start-up runs each module in dependency order.
#include <chrono>
#include <thread>

#include "center/common/configsYaml/configYaml.h"
#include "tessel/debugUtil/debugUtil.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/stringUtil/tables.h"

int main() {
    debugUtil::Init();   // debug switch and console colour
    stringUtil::Init();  // text tables
    logUtil::Init();     // log facade with the file writer
    // Elasticsearch sink
    configYaml::Init();  // configuration
    // broker connection, channel and queue declarations
    // monitor loop, task-count check
    // store connections
    // statement module with its flusher task
    // entry: model handle, tables, consumer tasks, wait
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
