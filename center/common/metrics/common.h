// The metric families both services share, and the registry a scrape renders.
#pragma once

#include <optional>
#include <string>

#include "tessel/errorUtil/error.h"
#include "tessel/promUtil/metrics.h"

namespace metrics {

/// The process's registry.
promUtil::Registry& Registry();

/// Start-up, once per process: the families every service has, under "<service>_": log entries
/// written and dropped by level, the MySQL pools, <service>_build_info, and the process_* ones.
void InitCommon(const std::string& service);

/// Readiness check of the admin database: nullopt when it answers and still exists.
errorUtil::Error PingAdminDB();

/// <service>_ready: the result of the readiness checks, set at each scrape of /metrics (as
/// /readyz evaluates them), so an alert can see a service that runs but is not ready.
void SetReady(bool ready);

/// The project's version, as the build defined it.
const char* Version();

}  // namespace metrics
