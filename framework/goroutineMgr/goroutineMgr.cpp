/*
 * Hands the task-count check to the monitor loop, which then calls it periodically.
 */
#include "framework/goroutineMgr/goroutineMgr.h"

#include "framework/goroutineMgr/taskCount.h"
#include "framework/monitorNewMgr/monitorNewMgr.h"

namespace goroutineMgr {

void Init() { monitorNewMgr::RegisterMonitorFunc(monitor); }

}  // namespace goroutineMgr
