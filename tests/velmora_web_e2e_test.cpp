// The web front of velmora over real HTTP: failure table, conversions, tokens, redirects,
// keep-alive, caught faults, address admission and start-up failure.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "tests/webSupport/webSupport.h"

namespace {

using namespace webSupport;

const char* kDb = "velmora_e2e_web";

std::string Yaml(int port, bool debug, const std::string& admitted, const std::string& extra = "") {
    return "  debug: " + std::string(debug ? "true" : "false") + "\n  web_server_address: \"127.0.0.1:" +
           std::to_string(port) + "\"\n" + admitted + extra + "  db_config:\n    admin_db:\n      connection_string: \"" +
           Dsn(kDb) + "\"\n    redis_config:\n      connection_string: \"" + RedisAddr() + "\"\n";
}

std::string Env(int code, const std::string& msg, const std::string& value = "null") {
    return "{\"Code\":" + std::to_string(code) + ",\"Status\":0,\"Message\":\"" + msg + "\",\"Value\":" + value + "}";
}

// One server for the suite: admitted 127.0.0.1, a small body bound.
class WebE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        EnsureDatabase(kDb);
        port_ = FreePort();
        server_ = new Program(VELMORA_TEST_SERVER_BIN,
                              Yaml(port_, false, "  admitted_ips: [\"127.0.0.1\"]\n", "  max_body_bytes: 4096\n"));
        ASSERT_TRUE(WaitPort(port_)) << server_->LogText();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static std::string Token(const std::string& account, int id) {
        Conn c(port_);
        auto r = c.Do("POST", "/TestApi/Login", "[\"" + account + "\"," + std::to_string(id) + "]");
        auto p = r.body.find("\"Token\":\"");
        EXPECT_NE(p, std::string::npos) << r.body;
        return r.body.substr(p + 9, r.body.find('"', p + 9) - p - 9);
    }
    // The body of the answer to a chunked POST; chunks holds everything after the head (sizes,
    // data, the last chunk and any trailer).
    static std::optional<std::string> ChunkedAnswer(const std::string& path, const std::string& chunks) {
        Conn c(port_);
        c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
        auto r = c.Read();
        if (!r.Ok()) return std::nullopt;
        return r.body;
    }
    static inline int port_ = 0;
    static inline Program* server_ = nullptr;
};

TEST_F(WebE2E, FailureTable) {
    std::string deep = std::string(600, '[') + std::string(600, ']');
    // Unknown methods are not exempt: only a signed-in caller gets as far as the look-up.
    std::string tok = "token: " + Token("bob", 7) + "\r\n";
    struct Case { const char* method; std::string target, body, headers, want; };
    const Case cases[] = {
        {"GET", "/TestApi/Login", "", "", Env(-7, "OnlySupportPOST")},
        {"PUT", "/TestApi/Login", "[]", "", Env(-7, "OnlySupportPOST")},
        {"POST", "/TestApi/Login", "", "", Env(-9, "APIDataError")},
        {"POST", "/TestApi/Login", "{\"a\":1}", "", Env(-9, "APIDataError")},
        {"POST", "/TestApi/Login", "[\"a\",1] x", "", Env(-9, "APIDataError")},
        {"POST", "/TestApi/Conv", deep, "", Env(-9, "APIDataError")},
        {"POST", "/TestApi/Login/", "[]", "", Env(-9, "APIDataError")},
        {"POST", "/TestApi", "[]", "", Env(-9, "APIDataError")},
        {"POST", "/Remarks", "[]", "", Env(-9, "APIDataError")},
        {"POST", "/TestApi/Login?x=1", "[]", "", Env(-20, "NotLogin")},
        {"POST", "/TestApi/Login?x=1", "[]", tok, Env(-16, "NotSpecificMethod")},
        {"POST", "/TestApi/Nope", "[]", tok, Env(-16, "NotSpecificMethod")},
        {"POST", "/TestApi/Nine", "[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\"]", "", Env(-5, "ParamNotMatch")},
        {"POST", "/TestApi/Login", "[\"a\",\"12a\"]", "", Env(-4, "ParamInValid")},
        {"POST", "/TestApi/Login", "[null,1]", "", Env(-4, "ParamInValid")},
        {"POST", "/TestApi/Whoami", "[5]", "", Env(-20, "NotLogin")},
        {"POST", "/TestApi/Whoami", "[5]", "token: abc\r\n", Env(-20, "NotLogin")},
        {"POST", "/TestApi/Whoami", "[5]", "token: 99999999\r\n", Env(-20, "NotLogin")},
    };
    Conn c(port_);
    for (const auto& k : cases) {
        auto r = c.Do(k.method, k.target, k.body, k.headers);
        EXPECT_EQ(r.status, 200) << k.method << " " << k.target;
        EXPECT_EQ(r.body, k.want) << k.method << " " << k.target << " " << k.body.substr(0, 40);
        EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
    }
    EXPECT_TRUE(server_->WaitLog("找不到指定的方法：TestApi_Nope"));
    EXPECT_TRUE(server_->WaitLog("传入的参数数量不符，本地方法TestApi_Nine的参数数量：9，传入的参数数量为：8"));
    EXPECT_TRUE(server_->WaitLog("json: exceeded max depth"));
    // The sign-in's body stays out of the log.
    EXPECT_TRUE(server_->WaitLog("用[]interface{}反序列化***出错，错误信息为："));
}

TEST_F(WebE2E, BodyOverBoundIsRefusedUnread) {
    Conn c(port_);
    std::string big = "[\"" + std::string(5000, 'x') + "\"]";
    auto r = c.Do("POST", "/TestApi/Conv", big);
    EXPECT_EQ(r.body, Env(-9, "APIDataError"));
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(server_->WaitLog("url:/TestApi/Conv,读取数据出错，错误信息为：http: request body too large (limit 4096 bytes, Content-Length 5004)"));

    // Chunked: read up to the bound, no further.
    EXPECT_EQ(ChunkedAnswer("/TestApi/Conv", "1388\r\n" + std::string(5000, 'y') + "\r\n0\r\n\r\n"),
              Env(-9, "APIDataError"));
}

TEST_F(WebE2E, AFieldPast64KiBIsRefusedAndServiceGoesOn) {
    // The header table holds at most 64 KiB per field; a longer one once ended the process.
    Conn c(port_);
    auto r = c.Do("POST", "/TestApi/Nope", "[]", "X-Big: " + std::string(70000, 'a') + "\r\n");
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(c.Closed());
    // The same in a chunked body's trailer: the body cannot be read.
    EXPECT_EQ(ChunkedAnswer("/TestApi/Nope", "2\r\n[]\r\n0\r\nX-T: " + std::string(70000, 'b') + "\r\n\r\n"),
              Env(-9, "APIDataError"));
    EXPECT_EQ(Conn(port_).Do("POST", "/TestApi/Nope", "[]").body, Env(-20, "NotLogin"));
}

// The route of parameters: JSON body, conversion to each declared type, the operation, the
// JSON reply. The conversions themselves are the unit table's.
TEST_F(WebE2E, ConversionsOverHttp) {
    Conn c(port_);
    auto r = c.Do("POST", "/TestApi/Conv", R"([300, 3.9, "12345678901234567", -1, "AB", ["1","x",2], [1,"a",2.5]])");
    EXPECT_EQ(r.body, Env(0, "", R"([44,3,12345678901234567,4294967295,"QUI=",[1,0,0],[1,0,2.5]])"));
    r = c.Do("POST", "/TestApi/Conv", R"([1, 1, 1, 1, [65,66], [], []])");
    EXPECT_EQ(r.body, Env(-4, "ParamInValid"));
}

TEST_F(WebE2E, TokensAndUserRecord) {
    std::string t1 = Token("alice", 41);
    Conn c(port_);
    auto r = c.Do("POST", "/TestApi/Whoami", "[5]", "TOKEN: " + t1 + "\r\n");
    EXPECT_EQ(r.body, Env(0, "", R"({"account":"alice","id":41,"n":5})"));
    std::string t2 = Token("alice", 41);
    EXPECT_NE(t1, t2);
    EXPECT_EQ(c.Do("POST", "/TestApi/Whoami", "[5]", "token: " + t1 + "\r\n").body, Env(-20, "NotLogin"));
    EXPECT_EQ(c.Do("POST", "/TestApi/Whoami", "[\"7\"]", "token: " + t2 + "\r\n").body,
              Env(0, "", R"({"account":"alice","id":41,"n":7})"));
    // A bad parameter after the user record: the record is never written in the log.
    c.Do("POST", "/TestApi/Whoami", "[\"x\"]", "token: " + t2 + "\r\n");
    EXPECT_TRUE(server_->WaitLog(".方法TestApi_Whoami传入的参数"));
    EXPECT_EQ(server_->LogText().find("TESTUSERSECRETDIGEST"), std::string::npos);
}

TEST_F(WebE2E, RedirectsToCanonicalPaths) {
    struct Case { const char* target; const char* location; const char* href; };
    const Case cases[] = {
        {"//TestApi//Login", "/TestApi/Login", "/TestApi/Login"},
        {"/a/../TestApi/Login?x=1", "/TestApi/Login?x=1", "/TestApi/Login?x=1"},
        {"/./Remarks", "/Remarks", "/Remarks"},
        {"/debug/pprof", "/debug/pprof/", "/debug/pprof/"},
        // The client's query goes into the page as text, never as markup.
        {"//x?a=1&b=\"><i>", "/x?a=1&b=\"><i>", "/x?a=1&amp;b=&#34;&gt;&lt;i&gt;"},
        // Non-ASCII: the path percent-encoded; the query's bytes too, in the header only.
        {"//管?q=管", "/%E7%AE%A1?q=%e7%ae%a1", "/%E7%AE%A1?q=管"},
    };
    Conn c(port_);
    for (const auto& k : cases) {
        auto r = c.Do("POST", k.target, "[]");
        EXPECT_EQ(r.status, 301) << k.target;
        EXPECT_EQ(r.Header("location"), k.location) << k.target;
        auto g = c.Do("GET", k.target);
        EXPECT_EQ(g.status, 301) << k.target;
        EXPECT_EQ(g.body, std::string("<a href=\"") + k.href + "\">Moved Permanently</a>.\n\n") << k.target;
    }
}

TEST_F(WebE2E, KeepAliveAndPipelining) {
    Conn c(port_);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(c.Do("GET", "/TestApi/Login").body, Env(-7, "OnlySupportPOST"));
    // Three requests in one write: three answers in order.
    c.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\nPOST /TestApi/Nope HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n[]"
           "GET /Remarks HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(c.Read().body, Env(-7, "OnlySupportPOST"));
    EXPECT_EQ(c.Read().body, Env(-20, "NotLogin"));
    EXPECT_EQ(c.Read().body.rfind("1、测试接口【Name:TestApi", 0), 0u);

    // HTTP/1.0 without keep-alive, and Connection: close, end the connection after the answer.
    Conn d(port_);
    d.Send("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(d.Read().body, Env(-7, "OnlySupportPOST"));
    EXPECT_TRUE(d.Closed());
    Conn e(port_);
    auto r = e.Do("GET", "/x", "", "Connection: close\r\n");
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(e.Closed());
}

TEST_F(WebE2E, CaughtFaultThenNormalService) {
    Conn c(port_);
    auto r = c.Do("POST", "/TestApi/Fault", "[]");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("content-length"), "0");
    EXPECT_TRUE(server_->WaitLog("RequestInfo: .err msg:test fault raised on purpose  stack:"));
    // The same connection and the server go on.
    EXPECT_EQ(c.Do("POST", "/TestApi/Conv", "[1,1,1,1,\"\",[],[]]").body, Env(0, "", "[1,1,1,1,\"\",[],[]]"));

    r = c.Do("POST", "/TestApi/NotFinite", "[]");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(server_->WaitLog("序列化输出结果"));
}

TEST_F(WebE2E, RemarksPageForAnyTargetWithRemarks) {
    Conn c(port_);
    auto a = c.Do("GET", "/Remarks");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_NE(a.body.find("、测试【Name:Whoami  Author:tests  Mendor:无  Date:2025-01-01】\n  \t输入参数：\n     int64:n\n"),
              std::string::npos);
    for (const char* t : {"/x?Remarks", "/TestApiRemarks"}) EXPECT_EQ(c.Do("GET", t).body, a.body) << t;
}

// The console's files: the page runs only what it loads from velmora itself, and a browser
// revalidates it with its ETag.
TEST_F(WebE2E, ConsoleFilesCarryTheirHeadersAndValidators) {
    struct File { const char* target; const char* type; const char* holds; };
    const File files[] = {
        {"/console/", "text/html; charset=utf-8", "<script src=\"console.js\" defer></script>"},
        {"/console/index.html", "text/html; charset=utf-8", "<link rel=\"stylesheet\" href=\"console.css\">"},
        {"/console/console.js", "text/javascript; charset=utf-8", "sessionStorage"},
        {"/console/console.css", "text/css; charset=utf-8", "@media"},
        {"/console/icon.svg", "image/svg+xml", "<svg"},
    };
    Conn c(port_);
    for (const auto& f : files) {
        SCOPED_TRACE(f.target);
        auto r = c.Do("GET", f.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("content-type"), f.type);
        EXPECT_NE(r.body.find(f.holds), std::string::npos);
        EXPECT_EQ(r.Header("content-security-policy"), "default-src 'self'");
        EXPECT_EQ(r.Header("x-frame-options"), "DENY");
        EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
        EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
        std::string etag = r.Header("etag").value_or("");
        ASSERT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{20}\""))) << etag;
        // Unchanged: 304 and no body, for the tag alone, weak, in a list, or "*"; else the file.
        struct Probe { std::string ifNoneMatch; int status; };
        for (const Probe& p : {Probe{etag, 304}, Probe{"W/" + etag, 304}, Probe{"\"0\", " + etag, 304},
                               Probe{"*", 304}, Probe{"\"0\"", 200}, Probe{etag.substr(0, 10) + "\"", 200}}) {
            auto v = c.Do("GET", f.target, "", "If-None-Match: " + p.ifNoneMatch + "\r\n");
            EXPECT_EQ(v.status, p.status) << p.ifNoneMatch;
            EXPECT_EQ(v.body.empty(), p.status == 304) << p.ifNoneMatch;
            EXPECT_EQ(v.Header("etag"), etag);
        }
    }
    // The page's own markup: no inline script or style, which the policy would block.
    std::string page = c.Do("GET", "/console/").body;
    EXPECT_FALSE(std::regex_search(page, std::regex("<script(?![^>]*\\ssrc=)|<style|\\sstyle=|\\son[a-z]+=")));
    EXPECT_EQ(c.Do("GET", "/console/nothing.js").status, 404);
    EXPECT_EQ(c.Do("GET", "/console").Header("location"), "/console/");
    // Under the console's path the front keeps its place: the remarks page first, then the API.
    EXPECT_EQ(c.Do("GET", "/console/?Remarks").body, c.Do("GET", "/Remarks").body);
    EXPECT_EQ(c.Do("POST", "/console/x", "[]").body, Env(-20, "NotLogin"));
}

// Turned off, /console/ is one more path the front answers like any other.
TEST(WebE2EConsole, TurnedOffItIsAnsweredAsAnyOtherGet) {
    EnsureDatabase(kDb);
    int port = FreePort();
    Program p(VELMORA_TEST_SERVER_BIN, Yaml(port, false, "  admitted_ips: [\"127.0.0.1\"]\n", "  console: false\n"));
    ASSERT_TRUE(WaitPort(port)) << p.LogText();
    Conn c(port);
    for (const char* t : {"/console/", "/console", "/console/console.js"}) {
        auto r = c.Do("GET", t);
        EXPECT_EQ(r.status, 200) << t;
        EXPECT_EQ(r.body, Env(-7, "OnlySupportPOST")) << t;
        EXPECT_FALSE(r.Header("content-security-policy")) << t;
    }
}

// Without admitted addresses and outside debug mode, everything but the remarks page is refused.
TEST(WebE2EAdmission, NothingAdmittedRefusesApiAndProfiler) {
    EnsureDatabase(kDb);
    int port = FreePort();
    Program p(VELMORA_TEST_SERVER_BIN, Yaml(port, false, ""));
    ASSERT_TRUE(WaitPort(port)) << p.LogText();
    Conn c(port);
    // Refused on the request head: the body is never read and the connection closes.
    auto refused = c.Do("POST", "/TestApi/Login", "[\"a\",1]");
    EXPECT_EQ(refused.body, Env(-11, "IPForbid"));
    EXPECT_EQ(refused.Header("connection"), "close");
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(p.WaitLog("请求的IP：127.0.0.1无效"));
    EXPECT_EQ(Conn(port).Do("GET", "/debug/pprof/cmdline").body, Env(-11, "IPForbid"));
    auto console = Conn(port).Do("GET", "/console/");
    EXPECT_EQ(console.status, 403);
    EXPECT_EQ(console.body, Env(-11, "IPForbid"));
    Conn d(port);
    EXPECT_EQ(d.Do("GET", "/Remarks").status, 200);
    EXPECT_NE(d.Do("GET", "/Remarks").body, Env(-11, "IPForbid"));
    // A refused caller still gets OnlySupportPOST first for a non-POST.
    EXPECT_EQ(d.Do("GET", "/TestApi/Login").body, Env(-7, "OnlySupportPOST"));
}

TEST(WebE2EStart, AFrontSettingOutOfRangeEndsStartup) {
    struct Case { std::string yaml, line; };
    const Case cases[] = {
        {"  admitted_ips: [\"127.0.0.1\", \"10.0.0.0/33\"]\n", "admitted_ips: not an address or CIDR range: 10\\.0\\.0\\.0/33"},
        // Read as no bound at all, it let a client's Content-Length size the body buffer.
        {"  max_body_bytes: -1\n", "max_body_bytes: -1 is negative; give the largest request body in bytes \\(0: 1 MiB\\)"},
    };
    for (const auto& c : cases) {
        Program p(VELMORA_TEST_SERVER_BIN, Yaml(FreePort(), false, c.yaml));
        auto code = p.WaitExit(30s);
        ASSERT_TRUE(code) << p.LogText();
        EXPECT_EQ(*code, 1);
        // One time-stamped line on standard error, like every other start-up abort.
        EXPECT_TRUE(std::regex_search(p.LogText(), std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " + c.line + "\n")))
            << p.LogText();
    }
}

TEST(WebE2EAdmission, DebugModeOpensApiAndProfiler) {
    EnsureDatabase(kDb);
    int port = FreePort();
    Program p(VELMORA_TEST_SERVER_BIN, Yaml(port, true, ""));
    ASSERT_TRUE(WaitPort(port)) << p.LogText();
    Conn c(port);
    EXPECT_EQ(c.Do("POST", "/TestApi/Nope", "[]").body, Env(-20, "NotLogin"));
    auto r = c.Do("GET", "/debug/pprof/cmdline");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("velmora_test_server"), std::string::npos);
}

TEST(WebE2ETimeouts, SlowHeaderAndIdleConnectionsAreClosed) {
    EnsureDatabase(kDb);
    int port = FreePort();
    // The test build shortens them to 1 s (header), 2 s (idle) and 1 s (body); velmora's own are
    // 30 s, 120 s and 120 s.
    Program p(VELMORA_TEST_SERVER_BIN, Yaml(port, true, ""), "VELMORA_TEST_SHORT_TIMEOUTS=1");
    ASSERT_TRUE(WaitPort(port)) << p.LogText();

    Conn slow(port);
    slow.Send("POST /TestApi/Conv HTTP/1.1\r\nHost: a\r\n");  // the header never ends
    Conn stalled(port);
    stalled.Send("POST /TestApi/Conv HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n[1,");  // nor the body
    Conn idle(port);
    EXPECT_EQ(idle.Do("GET", "/x").body, Env(-7, "OnlySupportPOST"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(slow.Closed(500ms));     // header time-out
    EXPECT_TRUE(stalled.Closed(500ms));  // body time-out
    EXPECT_TRUE(p.WaitLog("url:/TestApi/Conv,读取数据出错")) << p.LogText();
    EXPECT_FALSE(idle.Closed(100ms));   // idle for 1.6 s: still open
    EXPECT_TRUE(idle.Closed(2s));       // idle time-out

    Conn busy(port);
    for (int i = 0; i < 3; ++i) {  // requests 1.2 s apart keep a connection open
        EXPECT_EQ(busy.Do("GET", "/x").body, Env(-7, "OnlySupportPOST"));
        std::this_thread::sleep_for(1200ms);
    }
    EXPECT_EQ(busy.Do("GET", "/x").body, Env(-7, "OnlySupportPOST"));
}

TEST(WebE2EStart, ListenFailureAbortsStartup) {
    EnsureDatabase(kDb);
    int port = FreePort();
    Program first(VELMORA_TEST_SERVER_BIN, Yaml(port, false, ""));
    ASSERT_TRUE(WaitPort(port)) << first.LogText();
    Program second(VELMORA_TEST_SERVER_BIN, Yaml(port, false, ""));
    auto code = second.WaitExit(30s);
    ASSERT_TRUE(code) << second.LogText();
    EXPECT_NE(*code, 0);
    EXPECT_NE(second.LogText().find("ListenAndServe失败，错误信息为：listen tcp 127.0.0.1:" + std::to_string(port) +
                                    ": bind: address already in use"),
              std::string::npos)
        << second.LogText();
    EXPECT_NE(second.LogText().find("Web服务器开始监听:127.0.0.1:" + std::to_string(port)), std::string::npos);

    // Addresses that never reach a socket: Go's texts, with no address after "listen tcp".
    // A port number out of range is refused, not wrapped into another port.
    struct Case { std::string address, error; };
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(port + 65536), "address " + std::to_string(port + 65536) + ": invalid port"},
        {"127.0.0.1:-1", "address -1: invalid port"},
        {"localhost", "address localhost: missing port in address"},
        {"[::1]", "address [::1]: missing port in address"},
        {"::1:80", "address ::1:80: too many colons in address"},
        {"127.0.0.1:nosuchservice", "lookup tcp/nosuchservice: unknown port"},
    };
    for (const auto& c : cases) {
        std::string yaml = Yaml(port, false, "");
        yaml.replace(yaml.find("127.0.0.1:"), 10 + std::to_string(port).size(), c.address);
        Program bad(VELMORA_TEST_SERVER_BIN, yaml);
        code = bad.WaitExit(30s);
        ASSERT_TRUE(code) << bad.LogText();
        EXPECT_EQ(*code, 1);
        EXPECT_NE(bad.LogText().find("ListenAndServe失败，错误信息为：listen tcp: " + c.error + "\n"), std::string::npos)
            << bad.LogText();
    }
}

}  // namespace
