// velmora's orderly stop on SIGTERM and SIGINT: the requests already read are answered whole,
// their log lines reach the files, idle connections close, and the process exits with status 0.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "tests/webSupport/webSupport.h"

namespace {

using namespace webSupport;

const char* kDb = "velmora_e2e_stop";

std::string Yaml(int port, int grace) {
    // debug: every call writes its trace lines, so each answered request leaves lines to find.
    return "  debug: true\n  web_server_address: \"127.0.0.1:" + std::to_string(port) +
           "\"\n  shutdown_grace_seconds: " + std::to_string(grace) + "\n  db_config:\n    admin_db:\n      connection_string: \"" +
           Dsn(kDb) + "\"\n    redis_config:\n      connection_string: \"" + RedisAddr() + "\"\n";
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

// A running velmora with one administrator signed in.
struct Velmora {
    explicit Velmora(int grace) : port(FreePort()), program(VELMORA_TEST_SERVER_BIN, Yaml(port, grace)) {
        EnsureDatabase(kDb);
        if (!WaitPort(port)) return;
        // The table exists once the server listens; the account's password is "stop-pw".
        support::Sql("DELETE FROM admin WHERE account='stopper'", kDb);
        auto r = support::Sql("INSERT INTO admin (account,name,password,sex,birthday,phone,email,wechat_group,`describe`) "
                              "VALUES ('stopper','Stopper',UPPER(MD5('stop-pw')),1,'2000-01-01',1,'s@x','g','')", kDb);
        if (!r.Ok()) return;
        auto row = support::Sql("SELECT id FROM admin WHERE account='stopper'", kDb);
        if (!row.Ok() || row.rows.empty() || !row.rows[0].at(0)) return;
        id = *row.rows[0][0];
        auto login = Conn(port).Do("POST", "/AdminApi/Login", "[\"stopper\",\"stop-pw\"]");
        std::smatch m;
        if (std::regex_search(login.body, m, std::regex("\"Token\":\"(-?\\d+)\""))) token = m[1];
    }
    int port;
    Program program;
    std::string id, token;
};

TEST(VelmoraStop, SigtermWhile32ClientsCallGet) {
    Velmora v(10);
    ASSERT_FALSE(v.token.empty()) << v.program.LogText();
    const std::string body = "[" + v.id + "]";
    const std::string header = "token: " + v.token + "\r\n";
    const std::string want = Conn(v.port).Do("POST", "/AdminApi/Get", body, header).body;
    ASSERT_NE(want.find("\"account\":\"stopper\""), std::string::npos) << want;

    Conn idle(v.port);  // kept alive with nothing to do: closed at once by the stop
    EXPECT_EQ(idle.Do("POST", "/AdminApi/Get", body, header).body, want);

    constexpr int kClients = 32;
    std::atomic<bool> signalled{false};
    std::atomic<int> answered{0}, answeredAfter{0}, broken{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            // Keep calling until the server no longer takes connections.
            while (true) {
                Conn c(v.port);
                if (!c.Connected()) return;
                while (true) {
                    c.Request("POST", "/AdminApi/Get", body, header);
                    auto r = c.Read(15s);
                    bool after = signalled;  // in flight when the signal went
                    if (!r.Ok()) {
                        if (c.Partial()) ++broken;  // part of a reply, then the end
                        break;
                    }
                    if (r.status != 200 || r.body != want) ++broken;
                    ++answered;
                    if (after) ++answeredAfter;
                    if (r.Header("connection") == "close") break;
                }
                if (signalled) return;
            }
        });
    }
    std::this_thread::sleep_for(1500ms);
    int before = answered;
    auto sent = std::chrono::steady_clock::now();
    signalled = true;
    v.program.Signal(SIGTERM);
    EXPECT_TRUE(idle.Closed(3s));
    auto code = v.program.WaitExit(20s);
    auto took = std::chrono::steady_clock::now() - sent;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(*code, 0) << v.program.LogText().substr(0, 3000);
    EXPECT_LT(took, 8s);  // nothing held it up to the 10 s grace
    EXPECT_GT(before, kClients);
    EXPECT_GT(answeredAfter, 0);  // requests already read at the signal were answered
    EXPECT_EQ(broken, 0);

    // Every answered call's trace lines are in the files, written or counted where identical
    // ones were folded (a call traced but cut adds lines too).
    std::string logs = v.program.LogFilesText();
    size_t begins = TallyOf(logs, "Begin Call Func:module:AdminApi, method:Get").Total();
    size_t returns = TallyOf(logs, "返回数据:code:0").Total();
    EXPECT_GE(begins, size_t(answered) + 2);  // the two calls before the clients started
    EXPECT_GE(returns, size_t(answered) + 2);
    EXPECT_NE(logs.find("Stopping on SIGTERM (grace period 10 s)"), std::string::npos);
    EXPECT_TRUE(std::regex_search(logs, std::regex("Stopped in \\d+\\.\\d s"))) << logs.substr(logs.size() - 2000);
}

// A request that never finishes arriving holds the stop only until the grace period ends; SIGINT
// stops like SIGTERM, and a second signal ends the process at once.
TEST(VelmoraStop, GracePeriodCutsWhatRemainsAndASecondSignalEndsAtOnce) {
    {
        Velmora v(2);
        ASSERT_TRUE(WaitPort(v.port)) << v.program.LogText();
        Conn slow(v.port);
        slow.Send("POST /AdminApi/Get HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n[1");
        std::this_thread::sleep_for(300ms);
        auto sent = std::chrono::steady_clock::now();
        v.program.Signal(SIGINT);
        auto code = v.program.WaitExit(10s);
        auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0) << v.program.LogText();
        EXPECT_GE(took, 1800ms);
        EXPECT_LT(took, 6s);
        EXPECT_TRUE(slow.Closed(1s));
        EXPECT_NE(v.program.LogFilesText().find("Stopping on SIGINT (grace period 2 s)"), std::string::npos);
    }
    {
        Velmora v(10);
        ASSERT_TRUE(WaitPort(v.port)) << v.program.LogText();
        Conn slow(v.port);
        slow.Send("POST /AdminApi/Get HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n[1");
        std::this_thread::sleep_for(300ms);
        v.program.Signal(SIGTERM);
        ASSERT_TRUE(v.program.WaitLog("Stopping on SIGTERM"));
        v.program.Signal(SIGTERM);
        auto code = v.program.WaitExit(5s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 1);
        EXPECT_TRUE(v.program.WaitLog("SIGTERM again: stopping at once"));
    }
}

}  // namespace
