#include "center/quistel/entry.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "center/common/rabbitmq/rabbitmq.h"
#include "center/quistel/internal/execSql.h"
#include "center/quistel/internal/sqlErrList.h"
#include "center/quistel/internal/store.h"
#include "center/quistel/internal/streamApply.h"
#include "center/common/configsYaml/configYaml.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/stopUtil/stopUtil.h"
#include "tessel/taskUtil/waitGroup.h"

namespace quistel {
namespace {

// Raised at start-up, lowered by the orderly stop once the statements are settled; Run ends
// the process then. Never destroyed: the stop may end the process while main waits on it.
taskUtil::WaitGroup& wg = *new taskUtil::WaitGroup;

void loadConfig() { internal::UseAdminAsModelDB(); }

}  // namespace

void Init() { wg.Add(1); }

void Run() {
    loadConfig();
    internal::BuildTables();
    if (configYaml::MqQueueType() == "stream") {
        // Nothing can be applied exactly once without the table that says where each stream stands.
        if (auto err = internal::CreatePositionTable()) {
            stdLogUtil::Fatal("mq_queue_type stream: cannot create the position table " +
                              configYaml::MqStreamPositionTable() + " in the admin database: " + err.Text());
        }
    }
    rabbitmq::ConsumeData(internal::NewQueueHandler);
    wg.Wait();
    stopUtil::LogStopped();
    logUtil::CloseAll(true);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

void Stop(int) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(configYaml::ShutdownGraceSeconds());
    // Each consumer waits for its journaled statements before it ends, so once it has, the
    // journal holds everything acknowledged.
    bool finished = rabbitmq::Stop(deadline);
    if (!finished || !internal::WaitJournaled(deadline)) {
        logUtilPlus::WarnLog("%s", "Grace period over: the unacknowledged statements go back to the broker");
    }
    internal::CloseJournal();
    wg.Done();
}

}  // namespace quistel
