#include "center/velmora/entry.h"

#include "center/common/connection/connection.h"
#include "center/common/webServer/front.h"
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
        connection::AbortStartup("初始化数据库:admin_db的connection_string为空，velmora需要管理员数据库，无法启动");
    connection::SetModelDB(connection::AdminDB());
}

}  // namespace

void Init() { wg.Add(1); }

void Run() {
    loadConfig();
    connection::BuildDB();
    taskUtil::Go("httpServer", [] { webServer::Start(wg); });
    wg.Wait();
}

}  // namespace velmora
