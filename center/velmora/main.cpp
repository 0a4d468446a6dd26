// velmora: the admin web API service. Start-up runs each module in dependency order.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "center/common/cli/checkConfig.h"
#include "center/common/cli/cli.h"
#include "center/common/configsYaml/configYaml.h"
#include "center/common/configsYaml/settings.h"
#include "center/common/connection/connection.h"
#include "center/common/remark/remark.h"
#include "center/common/utils/utils.h"
#include "center/common/webServer/caller.h"
#include "center/common/webServer/front.h"
#include "center/common/webServer/https.h"
#include "center/velmora/console.h"
#include "center/velmora/createAdmin.h"
#include "center/velmora/entry.h"
#include "center/velmora/internal/admin/init.h"
#include "framework/goroutineMgr/goroutineMgr.h"
#include "framework/ipMgr/ipMgr.h"
#include "framework/monitorNewMgr/monitorNewMgr.h"
#include "tessel/debugUtil/debugUtil.h"
#include "tessel/esLogUtil/esLogUtil.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/netUtil/fileLimit.h"
#include "tessel/notifyUtil/notifyUtil.h"
#include "tessel/pprofUtil/pprofUtil.h"
#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/stopUtil/stopUtil.h"
#include "tessel/stringUtil/tables.h"
#ifdef VELMORA_TEST_MODULE
#include "tests/velmoraTestApi/testApi.h"
#endif

namespace {

const cli::Program kProgram{
    "velmora",
    "the admin web API service",
    {{"create-admin", nullptr, 0, false, {},
      "make an administrator account: its fields from standard input (the password without echo on a "
      "terminal), the new id on standard output"}},
};

// velmora's own settings that can never work, in start-up's order; each also sets up what it
// checks (the admission tables, the TLS context).
errorUtil::Error initAdmission() {
    if (auto err = ipMgr::Init(configYaml::AdmittedIPs())) return err;
    return webServer::SetTrustedProxies(configYaml::TrustedProxies());
}

// The bounds of velmora's rows in the table of settings (max_body_bytes).
errorUtil::Error checkRanges() { return configYaml::CheckRanges(configYaml::ConfigYaml().Root, configYaml::Service::Velmora); }

std::vector<std::string> settingsChecks() {
    std::vector<std::string> lines;
    if (auto err = initAdmission()) lines.push_back(err.Text());
    if (auto err = checkRanges()) lines.push_back(err.Text());
    auto tls = webServer::LoadHttps(configYaml::TlsCertFile(), configYaml::TlsKeyFile());
    if (!tls.Ok()) lines.push_back(tls.Err().Text());
    return lines;
}

std::vector<std::string> afterStoresChecks() {
    if (configYaml::DbConfigObj().GetAdminConfig().ConnectionString.empty()) return {velmora::kNoAdminDb};
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const cli::Parsed opts = cli::Parse(kProgram, argc, argv);  // --help, --version and refusals end here
    configYaml::SetConfigPath(opts.configPath);
    // The one command besides serving: `velmora create-admin` makes the first account.
    const bool createAdmin = opts.command == "create-admin";
    const bool serve = !createAdmin && !opts.checkConfig;
    // Before any thread: only the stop watcher takes SIGTERM and SIGINT (the commands keep Ctrl-C).
    if (serve) stopUtil::BlockSignals();
    pprofUtil::Init();   // before anything allocates much: heap sampling of the main thread
    netUtil::RaiseFileLimit();  // one descriptor per connection: the soft limit up to the hard one
    stopUtil::OnStopping(notifyUtil::Stopping);  // STOPPING=1 to the service manager
    debugUtil::Init();   // debug switch and console colour
    stringUtil::Init();  // text tables
    logUtil::Init();     // log facade with the file writer
    esLogUtil::Init("velmora");  // Elasticsearch sink
    if (createAdmin) return velmora::CreateAdminCommand();
    if (opts.checkConfig) return cli::CheckConfig(opts.connect, {settingsChecks, afterStoresChecks, nullptr});
    utils::Init();       // request-fault logging
    configYaml::Init();  // configuration: LOG, then config.yaml
    esLogUtil::Start(configYaml::EsUrls(), configYaml::EsIndexPrefix());  // its indexer, when es_urls is set
    if (auto err = initAdmission()) stdLogUtil::Fatal(err.Text());  // IP admission tables
    if (auto err = checkRanges()) stdLogUtil::Fatal(err.Text());
    // One server thread per core: an operation waiting for the database parks its fiber and
    // the thread goes on, so more threads would only add wake-ups.
    webServer::Settings web;
    web.webServerAddress = configYaml::WebServerAddress();
    web.debug = configYaml::DEBUG();
    web.maxBodyBytes = uint64_t(configYaml::MaxBodyBytes());
    web.threads = 0;
    if (configYaml::Console()) web.console = velmora::ConsoleSite();
    // The certificate and key are read once, here: a file that is missing or wrong ends start-up.
    auto tls = webServer::LoadHttps(configYaml::TlsCertFile(), configYaml::TlsKeyFile());
    if (!tls.Ok()) stdLogUtil::Fatal(tls.Err().Text());
    web.tls = std::move(tls).Value();
    if (web.tls) webServer::WatchCertificateExpiry(*web.tls, configYaml::TlsCertFile());
    web.maxConnections = size_t(configYaml::MaxConnections());
    web.handshakeTimeoutSeconds = int(configYaml::TlsHandshakeTimeoutSeconds());
    web.maxHandshakes = size_t(configYaml::TlsMaxHandshakes());
    web.maxHandshakesPerAddress = size_t(configYaml::TlsMaxHandshakesPerAddress());
    monitorNewMgr::Start(configYaml::MonitorCenterUrl());  // monitor loop
    goroutineMgr::Init();  // task-count check
    connection::Init();  // store connections: six MySQL databases then Redis
    webServer::Init(web);  // web framework
    remark::Init();      // remarks registry
#ifdef VELMORA_TEST_MODULE
    testApi::Init();     // end-to-end tests only: the test module
#endif
    admin::Init();       // admin module registrations
    velmora::Init();     // entry module: the wait counter
    velmora::Run();      // entry: model handle, tables, HTTP server task, wait, orderly stop
}
