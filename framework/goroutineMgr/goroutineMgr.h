// The task-count check: run by the monitor loop, it looks closer once more than 50 tasks exist.
#pragma once

namespace goroutineMgr {

/// Start-up, after the monitor loop: registers the check with monitorNewMgr.
void Init();

}  // namespace goroutineMgr
