// The operator's pages of both services against the real programs and servers: every scrape
// passes promtool, counters move by exactly the work sent, readiness follows the admin
// database, refused callers see nothing, and a real Prometheus scrapes both services.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>

#include "tests/quistelSupport/quistelSupport.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using support::HttpGet;
using support::HttpPost;
using support::WaitUntil;

// The whole output of a shell command and its exit status.
std::pair<int, std::string> Shell(const std::string& cmd) {
    std::string out;
    // Standard error is folded into the captured text, so a failing tool's complaints end up in
    // the test's message.
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return {-1, ""};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // pclose returns a wait status, not an exit code, so it has to be decoded. A shell ended by a
    // signal gives -1, the same as a pipe that could not be opened.
    int st = pclose(f);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// One scrape of port's /metrics; fails the test when it does not pass promtool's checks.
// The page is rendered at most once a second: a scrape waits that out, to see what came before it.
std::string Scrape(uint16_t port, const support::WorkDir& dir) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto r = HttpGet(port, "/metrics");
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
    // The number is shared by all tests of the process, so each scrape gets its own file
    // (scrape1.prom, scrape2.prom) and a rejected page is not overwritten by a later one.
    static std::atomic<int> n{0};
    auto file = dir / ("scrape" + std::to_string(++n) + ".prom");
    support::WriteFile(file, r.body);
    auto [code, out] = Shell("promtool check metrics < '" + file.string() + "'");
    EXPECT_EQ(code, 0) << out << "\n" << r.body;
    return r.body;
}

// The value of the sample written exactly as `series` (name and labels), -1 when absent.
double Value(const std::string& text, const std::string& series) {
    // The newline in front and the space behind make this match a whole sample name. Without them
    // velmora_ready would also match inside a longer name or a comment line.
    std::string key = "\n" + series + " ";
    size_t p = text.find(key);
    if (p == std::string::npos) return -1;
    // stod stops at the first character that is not part of a number, so the rest of the page
    // after the value does no harm.
    return std::stod(text.substr(p + key.size()));
}

std::string Requests(const std::string& module, const std::string& op, const std::string& code) {
    // Value compares text, so the labels must stand in the order the page writes them: module,
    // operation, code.
    return "velmora_requests_total{module=\"" + module + "\",operation=\"" + op + "\",code=\"" + code + "\"}";
}

std::string VelmoraYaml(uint16_t port, const std::string& adminDsn, bool debug, const std::string& admitted) {
    support::ConfigOptions o;
    o.adminDsn = adminDsn;
    o.webServerAddress = "127.0.0.1:" + std::to_string(port);
    o.debug = debug;
    o.extraRootKeys = "  admitted_ips: [" + admitted + "]\n";
    return support::ConfigYaml(o);
}

support::Process StartProgram(const char* bin, const support::WorkDir& dir, const std::string& name) {
    // The program gets no arguments, only dir as its working directory, so the configuration must
    // be written there before this call.
    return support::Process::Spawn({.program = bin, .cwd = dir.Path(), .outputDir = dir.Path(), .name = name});
}

TEST(MetricsE2E, VelmoraCountsEveryRequestOnceAndFoldsUnknownNames) {
    support::ScratchDatabase db("metrics_v");
    support::WorkDir dir("metrics_v");
    uint16_t port = support::FreePort();
    dir.WriteConfig(VelmoraYaml(port, db.Dsn(), false, "\"127.0.0.1\""));
    auto velmora = StartProgram(VELMORA_TEST_SERVER_BIN, dir, "velmora");
    ASSERT_TRUE(velmora.WaitForPort(port, 20s)) << velmora.Output();

    auto health = HttpGet(port, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    auto ready = HttpGet(port, "/readyz");
    EXPECT_EQ(ready.status, 200) << ready.body;

    const std::string before = Scrape(port, dir);
    // Value answers -1 for a missing series, so expecting 0 also proves that the gauge is exported
    // before anyone has logged in.
    EXPECT_EQ(Value(before, "velmora_active_logins"), 0);
    EXPECT_EQ(Value(before, "velmora_build_info{version=\"1.0.0\",build_type=\"" CMAKE_BUILD_TYPE_TEXT "\"}"), 1);
    EXPECT_GE(Value(before, "velmora_mysql_pool_open_connections{db=\"admin\"}"), 1);
    // Greater than -1 only asks that the series is there: a reading of 0, such as CPU time just
    // after the start, passes.
    for (const char* p : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                          "process_open_fds", "process_max_fds", "process_start_time_seconds"})
        EXPECT_GT(Value(before, p), -1) << p;

    // 3 calls without a token, 2 GETs of an operation, 4 calls to names nobody registered.
    for (int i = 0; i < 3; ++i) EXPECT_NE(HttpPost(port, "/TestApi/Whoami", "[1]").body.find("NotLogin"), std::string::npos);
    // The operation exists but the method is wrong, so these two are counted under Login's own
    // name with code -7.
    for (int i = 0; i < 2; ++i) EXPECT_NE(HttpGet(port, "/TestApi/Login").body.find("OnlySupportPOST"), std::string::npos);
    // Neither the module nor the operation is known (/Evil0/Op0, /Evil1/Op1), so both labels must
    // fold to "other".
    for (int i = 0; i < 2; ++i) HttpPost(port, "/Evil" + std::to_string(i) + "/Op" + std::to_string(i), "[]");
    // Here the module is known and only the operation is not, so TestApi is kept and just the
    // operation becomes "other".
    for (int i = 0; i < 2; ++i) HttpPost(port, "/TestApi/Nope" + std::to_string(i), "[]");
    // A login: one active login, and a call with its token.
    auto login = HttpPost(port, "/TestApi/Login", "[\"alice\",7]");
    // The searched text is 9 characters long, so the token starts at t + 9 and runs to the next
    // quote; its length is that quote's position less t + 9.
    size_t t = login.body.find("\"Token\":\"");
    ASSERT_NE(t, std::string::npos) << login.body;
    std::string token = login.body.substr(t + 9, login.body.find('"', t + 9) - t - 9);
    EXPECT_NE(HttpPost(port, "/TestApi/Whoami", "[1]", {{"token", token}}).body.find("\"Code\":0"), std::string::npos);

    const std::string after = Scrape(port, dir);
    // A series that did not exist before reads as -1 and must count as 0, or three calls would
    // show as 3 - (-1) = 4. One still missing afterwards gives a negative difference and fails the
    // check.
    auto delta = [&](const std::string& series) { return Value(after, series) - std::max(0.0, Value(before, series)); };
    EXPECT_EQ(delta(Requests("TestApi", "Whoami", "-20")), 3);
    EXPECT_EQ(delta(Requests("TestApi", "Whoami", "0")), 1);
    EXPECT_EQ(delta(Requests("TestApi", "Login", "-7")), 2);
    EXPECT_EQ(delta(Requests("TestApi", "Login", "0")), 1);
    EXPECT_EQ(delta(Requests("other", "other", "-20")), 2);
    EXPECT_EQ(delta(Requests("TestApi", "other", "-20")), 2);
    // The duration series has no code label, so it adds the 3 refused calls and the 1 that
    // succeeded.
    EXPECT_EQ(delta("velmora_request_duration_seconds_count{module=\"TestApi\",operation=\"Whoami\"}"), 4);
    // The scrape that produced this page does not count itself as a request in progress.
    EXPECT_EQ(Value(after, "velmora_requests_in_progress"), 0);
    EXPECT_EQ(Value(after, "velmora_active_logins"), 1);
    // Caller-chosen names never become label values, and the pages themselves are not API calls.
    EXPECT_EQ(after.find("Evil"), std::string::npos);
    EXPECT_EQ(after.find("Nope"), std::string::npos);
    EXPECT_EQ(after.find("healthz"), std::string::npos);
    // The log lines of the run were written and counted.
    EXPECT_GT(Value(after, "velmora_log_entries_written_total{level=\"warn\"}"), 0);
    EXPECT_EQ(Value(after, "velmora_log_entries_dropped_total{level=\"error\"}"), 0);

    // A flood of scrapes is served from one rendering a second: calls made between scrapes of
    // the same second do not show, and the page is rendered again once the second is over.
    std::vector<std::string> pages;
    // The window is shorter than the second a rendering lasts, so it can cross at most one change
    // of page.
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(400)) {
        pages.push_back(HttpGet(port, "/metrics").body);
        // Each call raises the Whoami counter, so a page rendered afresh for every scrape would
        // differ from the one before it.
        HttpPost(port, "/TestApi/Whoami", "[1]");
    }
    // With only a few pages the limit on renderings below would prove little.
    ASSERT_GE(pages.size(), 4u);
    // The first page counts as one rendering and each change between neighbours adds one: pages A
    // A B B give 2.
    size_t renders = 1;
    for (size_t i = 1; i < pages.size(); ++i) renders += pages[i] != pages[i - 1];
    EXPECT_LE(renders, 2u) << pages.size() << " scrapes in 0.4 s";
    // The loop ends with a call made after its last page was fetched. Scrape waits until that page
    // has expired, so the counter must be strictly higher.
    EXPECT_GT(Value(Scrape(port, dir), Requests("TestApi", "Whoami", "-20")), Value(pages.back(), Requests("TestApi", "Whoami", "-20")));
}

TEST(MetricsE2E, VelmoraRefusesPagesToCallersOutsideAdmittedIps) {
    support::ScratchDatabase db("metrics_ip");
    support::WorkDir dir("metrics_ip");
    uint16_t port = support::FreePort();
    // The test connects from the loopback address, which this list leaves out.
    dir.WriteConfig(VelmoraYaml(port, db.Dsn(), false, "\"10.9.9.9\""));
    auto velmora = StartProgram(VELMORA_BIN, dir, "velmora");
    ASSERT_TRUE(velmora.WaitForPort(port, 20s)) << velmora.Output();
    for (const char* page : {"/metrics", "/readyz", "/healthz"}) {
        auto r = HttpGet(port, page);
        EXPECT_EQ(r.status, 403) << page;
        // The refusal must not carry a single metric name, whatever page was asked for.
        EXPECT_EQ(r.body.find("velmora_"), std::string::npos) << page;
        EXPECT_NE(r.body.find("IPForbid"), std::string::npos) << page;
    }
    // Debug mode admits every caller, as it does for the API.
    velmora.Kill();
    uint16_t port2 = support::FreePort();
    // The list still leaves the caller out, so it is debug mode alone that opens the pages this
    // time.
    dir.WriteConfig(VelmoraYaml(port2, db.Dsn(), true, "\"10.9.9.9\""));
    auto debugVelmora = StartProgram(VELMORA_BIN, dir, "velmora2");
    ASSERT_TRUE(debugVelmora.WaitForPort(port2, 20s)) << debugVelmora.Output();
    EXPECT_NE(Scrape(port2, dir).find("velmora_requests_in_progress"), std::string::npos);
}

TEST(MetricsE2E, VelmoraReadinessFollowsTheAdminDatabase) {
    support::ScratchDatabase db("metrics_rd");
    support::WorkDir dir("metrics_rd");
    uint16_t port = support::FreePort();
    dir.WriteConfig(VelmoraYaml(port, db.Dsn(), true, ""));
    auto velmora = StartProgram(VELMORA_BIN, dir, "velmora");
    ASSERT_TRUE(velmora.WaitForPort(port, 20s)) << velmora.Output();
    // Readiness is established first, so that the 503 further down can only come from the dropped
    // database.
    ASSERT_EQ(HttpGet(port, "/readyz").status, 200);

    // Only the database goes; the MySQL server stays up and reachable. Readiness therefore has to
    // notice more than a lost server.
    ASSERT_TRUE(support::Sql("DROP DATABASE `" + db.Name() + "`").Ok());
    support::HttpResponse r;
    // The lambda stores each answer in r, so the checks that follow look at the very response that
    // ended the wait.
    EXPECT_TRUE(WaitUntil([&] { return (r = HttpGet(port, "/readyz")).status == 503; }, 5s)) << r.body;
    // The whole body is compared: callers learn which check failed, but none of the database's own
    // error text.
    EXPECT_EQ(r.body, "{\"status\":\"unavailable\",\"failed\":{\"admin_db\":\"error\"}}\n");
    EXPECT_EQ(r.body.find(support::MysqlEnv().password), std::string::npos);
    // Liveness is not readiness; a scrape carries the readiness for the alert rules.
    EXPECT_EQ(HttpGet(port, "/healthz").status, 200);
    EXPECT_NE(HttpGet(port, "/metrics").body.find("\nvelmora_ready 0\n"), std::string::npos);

    // The database comes back empty, and that is enough: readiness does not depend on any table.
    ASSERT_TRUE(support::Sql("CREATE DATABASE `" + db.Name() + "`").Ok());
    EXPECT_TRUE(WaitUntil([&] { return (r = HttpGet(port, "/readyz")).status == 200; }, 5s)) << r.body;
    EXPECT_EQ(r.body, "{\"status\":\"ready\"}\n");
    EXPECT_NE(HttpGet(port, "/metrics").body.find("\nvelmora_ready 1\n"), std::string::npos);
}

std::string QuistelYaml(const std::string& prefix, const std::string& dsn, uint16_t metricsPort) {
    // quistel consumes one queue per entry of db_num, named prefix:number, so [1, 2] gives
    // prefix:1 and prefix:2, the names the tests publish to and delete.
    return "  debug: true\n  rabbitmq_address: \"" + support::AmqpUrl() + "\"\n  mq_queue_name: \"" + prefix +
           "\"\n  metrics_address: \"127.0.0.1:" + std::to_string(metricsPort) +
           "\"\n  db_config:\n    db_num: [1, 2]\n    admin_db:\n      connection_string: \"" + dsn +
           "\"\n    redis_config:\n      connection_string: \"" + support::RedisAddr() + "\"\n";
}

std::string Statements(const std::string& queue, const std::string& outcome) {
    return "quistel_statements_total{queue=\"" + queue + "\",outcome=\"" + outcome + "\"}";
}

TEST(MetricsE2E, QuistelCountsStatementsByQueueAndOutcome) {
    support::ScratchDatabase db("metrics_q");
    ASSERT_TRUE(db.Sql("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT)").Ok());
    support::WorkDir dir("metrics_q");
    // The broker is shared and outlives the test, so the process id keeps runs at the same time
    // from using each other's queues.
    const std::string prefix = "e2e_metrics_" + std::to_string(::getpid());
    const std::string q1 = prefix + ":1", q2 = prefix + ":2";
    uint16_t port = support::FreePort();
    quistelSupport::Quistel quistel(QuistelYaml(prefix, db.Dsn(), port));
    // Readiness includes having consumers on the queues, so nothing is published before quistel is
    // listening.
    ASSERT_TRUE(WaitUntil([&] { return HttpGet(port, "/readyz").status == 200; }, 20s)) << quistel.LogText();
    const std::string before = Scrape(port, dir);
    // The series must already be on the page at 0 before the first statement, not appear with it.
    EXPECT_EQ(Value(before, Statements(q1, "ran")), 0);
    EXPECT_EQ(Value(before, "quistel_broker_up"), 1);

    {
        quistelSupport::Amqp amqp;
        for (int i = 0; i < 5; ++i) amqp.Publish(q1, "INSERT INTO `" + db.Name() + "`.t (v) VALUES (" + std::to_string(i) + ")");
        // The server answers these with an error, which makes them "refused"; "faulted" has to
        // stay at 0.
        for (int i = 0; i < 3; ++i) amqp.Publish(q2, "INSERT INTO no_such_table_" + std::to_string(i) + " VALUES (1)");
    }
    std::string after;
    EXPECT_TRUE(WaitUntil([&] {
        // The page is read directly while polling, as Scrape would sleep and run promtool on every
        // try.
        after = HttpGet(port, "/metrics").body;
        return Value(after, Statements(q1, "ran")) == 5 && Value(after, Statements(q2, "refused")) == 3;
    }, 20s)) << after;
    // One more scrape, at least a second later, checks the format and shows that the counts
    // stopped at the expected numbers.
    after = Scrape(port, dir);
    EXPECT_EQ(Value(after, Statements(q1, "ran")), 5);
    EXPECT_EQ(Value(after, Statements(q1, "refused")), 0);
    EXPECT_EQ(Value(after, Statements(q2, "ran")), 0);
    EXPECT_EQ(Value(after, Statements(q2, "refused")), 3);
    EXPECT_EQ(Value(after, Statements(q1, "faulted")), 0);
    EXPECT_EQ(Value(after, "quistel_statement_duration_seconds_count{queue=\"" + q1 + "\"}"), 5);
    EXPECT_EQ(Value(after, "quistel_unacked_deliveries{queue=\"" + q1 + "\"}"), 0);
    EXPECT_EQ(Value(after, "quistel_queue_ready_messages{queue=\"" + q1 + "\"}"), 0);
    // Neither statements that ran nor statements the server refused write a journal line.
    EXPECT_EQ(Value(after, "quistel_journal_lines_written_total"), 0);
    EXPECT_EQ(Value(after, "quistel_build_info{version=\"1.0.0\",build_type=\"" CMAKE_BUILD_TYPE_TEXT "\"}"), 1);
    // The rows in the table confirm the counter independently: five counted as run, five really
    // inserted.
    EXPECT_EQ(std::stoll(*db.Sql("SELECT COUNT(*) FROM t").rows.at(0).at(0)), 5);

    // Readiness needs the admin database.
    ASSERT_TRUE(support::Sql("DROP DATABASE `" + db.Name() + "`").Ok());
    support::HttpResponse r;
    EXPECT_TRUE(WaitUntil([&] { return (r = HttpGet(port, "/readyz")).status == 503; }, 5s)) << r.body;
    EXPECT_NE(r.body.find("\"admin_db\""), std::string::npos) << r.body;
    ASSERT_TRUE(support::Sql("CREATE DATABASE `" + db.Name() + "`").Ok());
    EXPECT_TRUE(WaitUntil([&] { return HttpGet(port, "/readyz").status == 200; }, 5s));

    quistelSupport::Amqp amqp;
    // The queues live on the broker and do not go away with the scratch database, so they are
    // deleted by hand.
    amqp.Delete(q1);
    amqp.Delete(q2);
}

// A lost broker makes quistel unready, naming the broker; the reconnection is counted.
TEST(MetricsE2E, QuistelReadinessFollowsTheBroker) {
    support::ScratchDatabase db("metrics_b");
    support::WorkDir dir("metrics_b");
    const std::string prefix = "e2e_metrics_b_" + std::to_string(::getpid());
    uint16_t port = support::FreePort();
    quistelSupport::Quistel quistel(QuistelYaml(prefix, db.Dsn(), port));
    ASSERT_TRUE(WaitUntil([&] { return HttpGet(port, "/readyz").status == 200; }, 20s)) << quistel.LogText();
    // The first connection is not a reconnection; the single outage below must bring this to
    // exactly 1.
    EXPECT_EQ(Value(Scrape(port, dir), "quistel_broker_reconnects_total"), 0);

    const std::string services = SERVICES_SH;
    // Starts the broker again however the test ends, including a failed ASSERT that returns early,
    // because other tests need it. It exists before the stop command runs; after a normal end it
    // merely repeats the start.
    struct BrokerGuard {
        std::string script;
        ~BrokerGuard() { std::system((script + " start-rabbitmq >/dev/null 2>&1").c_str()); }
    } guard{services};
    ASSERT_EQ(std::system((services + " stop-rabbitmq >/dev/null 2>&1").c_str()), 0);
    support::HttpResponse r;
    EXPECT_TRUE(WaitUntil([&] { return (r = HttpGet(port, "/readyz")).status == 503; }, 40s)) << r.body;
    EXPECT_NE(r.body.find("\"broker\":\"not connected\""), std::string::npos) << r.body;
    // Both queues are listed in one message, separated by a space.
    EXPECT_NE(r.body.find("\"consumers\":\"no consumer on " + prefix + ":1 " + prefix + ":2\""), std::string::npos)
            << r.body;
    EXPECT_EQ(Value(Scrape(port, dir), "quistel_broker_up"), 0);

    ASSERT_EQ(std::system((services + " start-rabbitmq >/dev/null 2>&1").c_str()), 0);
    // The wait covers the broker's own start as well as quistel's reconnection, hence the longer
    // limit.
    EXPECT_TRUE(WaitUntil([&] { return HttpGet(port, "/readyz").status == 200; }, 60s)) << quistel.LogText();
    std::string after = Scrape(port, dir);
    EXPECT_EQ(Value(after, "quistel_broker_reconnects_total"), 1);
    EXPECT_EQ(Value(after, "quistel_broker_up"), 1);
    quistelSupport::Amqp amqp;
    amqp.Delete(prefix + ":1");
    amqp.Delete(prefix + ":2");
}

// A Prometheus query's single value, as text; empty when the answer has none.
std::string QueryValue(uint16_t port, const std::string& query) {
    std::string escaped;
    // Everything but letters, digits and the underscore is percent-encoded: up{job="velmora"}
    // becomes up%7Bjob%3D%22velmora%22%7D. The unsigned type keeps bytes above 127 from turning
    // negative, which isalnum does not allow and %02X would print too long.
    for (unsigned char c : query) {
        if (isalnum(c) || c == '_') escaped += char(c);
        else {
            // Room for the percent sign, two hex digits and the closing zero.
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            escaped += b;
        }
    }
    auto r = HttpGet(port, "/api/v1/query?query=" + escaped);
    std::smatch m;
    // Prometheus answers with a pair of time and quoted value, such as "value":[12.5,"4"]; the
    // group takes the 4.
    static const std::regex value("\"value\":\\[[0-9.]+,\"([^\"]+)\"\\]");
    // A failed request and an empty result both give an empty string, which equals no expected
    // value, so a WaitUntil around this simply tries again.
    if (r.status != 200 || !std::regex_search(r.body, m, value)) return "";
    return m[1];
}

TEST(MetricsE2E, PrometheusScrapesBothServices) {
    support::ScratchDatabase db("metrics_p");
    ASSERT_TRUE(db.Sql("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY)").Ok());
    support::WorkDir dir("metrics_p");
    uint16_t vport = support::FreePort(), qport = support::FreePort(), pport = support::FreePort();
    dir.WriteConfig(VelmoraYaml(vport, db.Dsn(), false, "\"127.0.0.1\""));
    auto velmora = StartProgram(VELMORA_BIN, dir, "velmora");
    const std::string prefix = "e2e_metrics_p_" + std::to_string(::getpid());
    quistelSupport::Quistel quistel(QuistelYaml(prefix, db.Dsn(), qport));
    ASSERT_TRUE(velmora.WaitForPort(vport, 20s)) << velmora.Output();
    ASSERT_TRUE(WaitUntil([&] { return HttpGet(qport, "/readyz").status == 200; }, 20s)) << quistel.LogText();

    support::WorkDir prom("prometheus");
    // The job names become the job label that the up queries below select by. The short interval
    // lets new counts arrive within a second or so, and the timeout may not exceed it.
    prom.WriteFile("prometheus.yml",
                   "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                   "scrape_configs:\n"
                   "  - job_name: velmora\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(vport) +
                   "']\n"
                   "  - job_name: quistel\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(qport) +
                   "']\n");
    auto prometheus = support::Process::Spawn(
            {.program = "prometheus",
             .args = {"--config.file=" + (prom / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (prom / "data").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(pport)},
             .cwd = prom.Path(),
             .outputDir = prom.Path(),
             .name = "prometheus"});
    ASSERT_TRUE(prometheus.WaitForPort(pport, 30s)) << prometheus.Output();

    // These carry no token, so they are counted with code -20. The program has just started and
    // nobody else calls it, so the total itself can be compared with 4.
    for (int i = 0; i < 4; ++i) HttpPost(vport, "/AdminApi/Get", "[1]");
    {
        quistelSupport::Amqp amqp;
        // An empty column list inserts a row of defaults, so the table's only column numbers
        // itself.
        for (int i = 0; i < 3; ++i) amqp.Publish(prefix + ":1", "INSERT INTO `" + db.Name() + "`.t () VALUES ()");
    }
    // Prometheus sets up to 1 when its last scrape of the target succeeded, so this proves it
    // could fetch and parse the page.
    EXPECT_TRUE(WaitUntil([&] { return QueryValue(pport, "up{job=\"velmora\"}") == "1"; }, 30s, 200ms));
    EXPECT_TRUE(WaitUntil([&] { return QueryValue(pport, "up{job=\"quistel\"}") == "1"; }, 30s, 200ms));
    // The number appears only after a scrape that follows the calls, so the query is repeated
    // until then.
    EXPECT_TRUE(WaitUntil([&] {
        return QueryValue(pport, "velmora_requests_total{module=\"AdminApi\",operation=\"Get\",code=\"-20\"}") == "4";
    }, 30s, 200ms)) << QueryValue(pport, "velmora_requests_total{module=\"AdminApi\",operation=\"Get\",code=\"-20\"}");
    EXPECT_TRUE(WaitUntil([&] {
        return QueryValue(pport, "quistel_statements_total{queue=\"" + prefix + ":1\",outcome=\"ran\"}") == "3";
    }, 30s, 200ms));
    prometheus.Stop();
    quistelSupport::Amqp amqp;
    amqp.Delete(prefix + ":1");
    amqp.Delete(prefix + ":2");
}

}  // namespace
