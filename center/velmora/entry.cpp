#include "center/velmora/entry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "center/common/webServer/front.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/notifyUtil/notifyUtil.h"
#include "tessel/stopUtil/stopUtil.h"
#include "tessel/taskUtil/taskUtil.h"
#include "tessel/taskUtil/waitGroup.h"

namespace velmora {
namespace {

// Never destroyed: the server task may end the process with exit() while main waits on it.
taskUtil::WaitGroup& wg = *new taskUtil::WaitGroup;

void loadConfig() {
    // Every operation of the service works on the admin database: without it velmora
    // could only answer errors, so it does not start.
    if (!connection::AdminDB())
        connection::AbortStartup(kNoAdminDb);
    connection::SetModelDB(connection::AdminDB());
}

// Once the server listens, SIGTERM or SIGINT stops it in order (a signal that came during
// start-up waited, blocked, until now).
void watchStop() {
    const std::chrono::seconds grace(configYaml::ShutdownGraceSeconds());
    stopUtil::Watch(grace, [grace](int) { webServer::Shutdown(grace); });
    notifyUtil::Ready();  // the port answers from here on
}

}  // namespace

void Init() { wg.Add(1); }

void Run() {
    loadConfig();
    connection::BuildDB();
    taskUtil::Go("httpServer", [] { webServer::Start(wg, watchStop); });
    wg.Wait();  // the server ends only through the orderly stop; a failure ends the process
    stopUtil::LogStopped();
    logUtil::CloseAll(true);  // every queued entry written
    std::fflush(nullptr);
    // Not exit(): tasks that a cut-off stop left behind may still run, and static destructors
    // under them would turn a clean stop into a crash.
    std::_Exit(0);
}

}  // namespace velmora
