// The process-wide monitor: started once at start-up, checks registered by other packages.
#pragma once

#include <string_view>

#include "framework/monitorNewMgr/monitor.h"

namespace monitorNewMgr {

/// Where reports go when the monitor_center_url setting is empty.
inline constexpr std::string_view kDefaultRemoteURL = "http://127.0.0.1/monitor";

/// Start-up: sets the report address (empty: kDefaultRemoteURL) and starts the 10-second loop.
/// Later calls do nothing.
void Start(std::string_view remoteURL);

/// Adds a check to every pass that begins after this call.
void RegisterMonitorFunc(MonitorFunc f);

/// Sets the sender's identity. These services never call it, so reports stop at the warning.
void SetParam(Params params);

}  // namespace monitorNewMgr
