#include "center/common/cli/checkConfig.h"

#include <cstdio>

#include "center/common/configsYaml/configYaml.h"
#include "tessel/stdLogUtil/stdLogUtil.h"

namespace cli {

int CheckConfig(bool connect, const ServiceChecks& service) {
    configYaml::StartupCheck check = configYaml::CheckStartup();
    std::vector<std::string>& lines = check.lines;
    // Without a decoded file the service's checks would only repeat the zero values.
    const bool decoded = check.decoded;
    if (decoded && service.settings) {
        for (std::string& l : service.settings()) lines.push_back(std::move(l));
    }
    if (decoded) {
        for (std::string& l : connection::CheckDsns()) lines.push_back(std::move(l));
    }
    if (decoded && service.afterStores) {
        for (std::string& l : service.afterStores()) lines.push_back(std::move(l));
    }
    for (const std::string& l : lines) stdLogUtil::Println(l);
    bool failed = !lines.empty();
    if (!failed) stdLogUtil::Stdout(configYaml::ConfigPath() + ": ok");
    if (connect && decoded) {
        std::vector<connection::Probe> probes = connection::CheckConnections();
        if (service.connections)
            for (connection::Probe& p : service.connections()) probes.push_back(std::move(p));
        for (const connection::Probe& p : probes) {
            if (p.failed) std::fprintf(stderr, "%s\n", p.line.c_str());
            else stdLogUtil::Stdout(p.line);
            failed = failed || p.failed;
        }
    }
    return failed ? 1 : 0;
}

}  // namespace cli
