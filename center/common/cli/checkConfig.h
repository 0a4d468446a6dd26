// --check-config: the start-up checks that need no connection, and with --connect the
// connections themselves, without starting the service.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "center/common/connection/connection.h"

namespace cli {

struct ServiceChecks {
    /// The service's own settings checks, in start-up's order: the lines start-up would print.
    std::function<std::vector<std::string>()> settings;
    /// Checks start-up makes once the stores are open but that need no connection (velmora's
    /// admin_db), after those of the data-source names.
    std::function<std::vector<std::string>()> afterStores;
    /// Connections of the service's own beyond the databases and Redis (the broker).
    std::function<std::vector<connection::Probe>()> connections;
};

/// Prints each failed check as start-up prints it (standard error, time stamp), or
/// "<config file>: ok" on standard output; with connect, one line per connection (failures on
/// standard error). The exit status: 0 when everything passed, 1 otherwise.
int CheckConfig(bool connect, const ServiceChecks& service);

}  // namespace cli
