// velmora's monitoring as started by main: the monitor loop warns once about its missing
// parameters and sends nothing to the configured monitor center, and with es_urls set the
// log lines reach a _bulk endpoint.
#include <gtest/gtest.h>

#include "tessel/webUtil/fakeHttpServer_test.h"
#include "tests/webSupport/webSupport.h"

namespace {

using namespace webSupport;
using webUtil::testing::FakeHttpServer;
using webUtil::testing::Request;
using webUtil::testing::Response;

const char* kDb = "velmora_e2e_monitor";
const char kWarning[] = "monitorNewMgr没有初始化参数,请调用SetParam进行初始化";

TEST(MonitoringE2E, VelmoraWarnsOnceReportsNothingAndShipsLogsToElasticsearch) {
    EnsureDatabase(kDb);
    FakeHttpServer center([](const Request&) { return Response{200, "{}"}; });
    FakeHttpServer es([](const Request&) { return Response{200, R"({"errors":false,"items":[]})"}; });
    const int port = FreePort();
    Program p(VELMORA_BIN, "  debug: false\n  web_server_address: \"127.0.0.1:" + std::to_string(port) +
                               "\"\n  es_urls: \"" + es.Url("/") + "\"\n  monitor_center_url: \"" +
                               center.Url("/monitor") + "\"\n  db_config:\n    admin_db:\n      connection_string: \"" +
                               Dsn(kDb) + "\"\n    redis_config:\n      connection_string: \"" + RedisAddr() + "\"\n");
    ASSERT_TRUE(WaitPort(port)) << p.LogText();

    // The first pass runs 10 seconds after the loop starts.
    ASSERT_TRUE(p.WaitLog(kWarning, 20s)) << p.LogText();
    const std::string log = p.LogText();
    EXPECT_EQ(log.find(kWarning), log.rfind(kWarning)) << "warned more than once";
    EXPECT_EQ(center.Connections(), 0);

    ASSERT_TRUE(es.WaitForRequests(1, 5s));
    auto reqs = es.Requests();
    EXPECT_EQ(reqs[0].target, "/_bulk");
    EXPECT_NE(reqs[0].body.find(R"({"index":{"_index":"velmora-log-)"), std::string::npos) << reqs[0].body;
}

// A start-up abort ends the process at once, well inside the indexer's one-second batching:
// the lines already queued for Elasticsearch must still be shipped first.
TEST(MonitoringE2E, StartupAbortStillShipsTheQueuedLinesToElasticsearch) {
    EnsureDatabase(kDb);
    FakeHttpServer es([](const Request&) { return Response{200, R"({"errors":false,"items":[]})"}; });
    FakeHttpServer busy([](const Request&) { return Response{200, ""}; });  // holds the port velmora wants
    Program p(VELMORA_BIN, "  debug: false\n  web_server_address: \"127.0.0.1:" + std::to_string(busy.Port()) +
                               "\"\n  es_urls: \"" + es.Url("/") + "\"\n  db_config:\n    admin_db:\n" +
                               "      connection_string: \"" + Dsn(kDb) + "\"\n    redis_config:\n" +
                               "      connection_string: \"" + RedisAddr() + "\"\n");
    ASSERT_EQ(p.WaitExit(15s), 1) << p.LogText();

    std::string shipped;
    for (const auto& r : es.Requests()) shipped += r.body;
    EXPECT_NE(shipped.find("Web服务器开始监听:127.0.0.1:" + std::to_string(busy.Port())), std::string::npos) << shipped;
}

}  // namespace
