// The test helpers themselves: child programs, bounded waits, the HTTP client, SQL and config.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "center/common/configsYaml/decode.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using support::Process;

Process sh(const support::WorkDir& dir, const std::string& script,
           std::vector<std::pair<std::string, std::string>> env = {}) {
    return Process::Spawn({.program = "/bin/sh", .args = {"-c", script}, .env = std::move(env), .cwd = dir.Path()});
}

TEST(SupportProcess, RunsInItsDirectoryWithEnvAndCapturesOutputAndStatus) {
    support::WorkDir dir("support");
    dir.WriteConfig("root:\n  debug: true\n");
    Process p = sh(dir, "cat config.yaml; echo \"$SUPPORT_X\" >&2; exit 3", {{"SUPPORT_X", "from-env"}});
    auto st = p.Wait(10s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Exited(3)) << st->Text();
    EXPECT_EQ(p.Stdout(), "root:\n  debug: true\n");
    EXPECT_EQ(p.Stderr(), "from-env\n");
    EXPECT_EQ(p.StdoutPath().parent_path(), dir.Path());
}

TEST(SupportProcess, WaitsAreBoundedAndNoticeAnEndedProgram) {
    support::WorkDir dir("support");
    Process slow = sh(dir, "sleep 0.3; echo ready; echo line > marker; exec sleep 60");
    EXPECT_TRUE(slow.WaitForOutput("ready", 10s));
    EXPECT_TRUE(support::WaitForFileText(dir / "marker", "line", 10s));
    EXPECT_FALSE(slow.WaitForOutput("never printed", 300ms));
    EXPECT_FALSE(slow.Wait(100ms));
    EXPECT_TRUE(slow.Running());
    EXPECT_EQ(slow.Kill().signal, SIGKILL);
    EXPECT_FALSE(slow.Running());

    // A program that ends without the text ends the wait long before its time-out.
    Process quick = sh(dir, "echo other; exit 0");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(quick.WaitForOutput("ready", 30s));
    EXPECT_FALSE(quick.WaitForPort(support::FreePort(), 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // Stop ends the whole group, grandchildren included.
    Process tree = sh(dir, "sleep 60 & echo $! > child.pid; wait");
    ASSERT_TRUE(support::WaitForFileText(dir / "child.pid", "\n", 10s));
    pid_t child = std::stoi(support::ReadFile(dir / "child.pid"));
    EXPECT_FALSE(tree.Stop(2s).Exited(0));
    auto dead = [&] {  // gone, or a zombie waiting for init to reap it
        std::string stat = support::ReadFile("/proc/" + std::to_string(child) + "/stat");
        auto paren = stat.rfind(')');
        return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
    };
    EXPECT_TRUE(support::WaitUntil(dead, 5s));
}

TEST(SupportProcess, SpawnOfMissingProgramThrows) {
    support::WorkDir dir("support");
    EXPECT_THROW(Process::Spawn({.program = "/nonexistent/program", .cwd = dir.Path()}), std::runtime_error);
}

// A one-shot server that answers each accepted connection with the given bytes, then closes.
class CannedServer {
public:
    explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            std::string got;
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            request_ = got;
            (void)!write(c, reply_.data(), reply_.size());
            close(c);
        });
    }
    ~CannedServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t Port() const { return port_; }
    const std::string& Request() const { return request_; }

private:
    std::string reply_, request_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(SupportHttp, ReadsResponsesByLengthAndUntilClose) {
    struct Case {
        const char* reply;
        int status;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
        {"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nuntil close", 404, "until close"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
    };
    for (const auto& c : cases) {
        CannedServer server(c.reply);
        auto r = support::HttpPost(server.Port(), "/AdminApi/Get", "[1]", {{"token", "t"}});
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("content-type").value_or(""), c.status == 200 && r.body == "abc" ? "" : "text/plain");
        EXPECT_NE(server.Request().find("POST /AdminApi/Get HTTP/1.1\r\n"), std::string::npos);
        EXPECT_NE(server.Request().find("token: t\r\n"), std::string::npos);
        EXPECT_NE(server.Request().find("Content-Length: 3\r\n"), std::string::npos);
    }
    CannedServer silent("");
    auto r = support::HttpGet(silent.Port(), "/Remarks");
    EXPECT_EQ(r.error, "connection closed without a response");
}

TEST(SupportServices, ScratchDatabaseAndSqlRoundTrip) {
    std::string name;
    {
        support::ScratchDatabase db("support");
        name = db.Name();
        ASSERT_TRUE(db.Sql("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20) NULL)").Ok());
        auto ins = db.Sql("INSERT INTO t VALUES (1, '名字'), (2, NULL)");
        ASSERT_TRUE(ins.Ok()) << ins.error;
        EXPECT_EQ(ins.affected, 2u);
        auto rows = db.Sql("SELECT id, v FROM t ORDER BY id");
        ASSERT_TRUE(rows.Ok()) << rows.error;
        ASSERT_EQ(rows.rows.size(), 2u);
        EXPECT_EQ(rows.rows[0][1].value_or(""), "名字");
        EXPECT_FALSE(rows.rows[1][1].has_value());
        EXPECT_FALSE(db.Sql("SELECT nope FROM t").Ok());
    }
    auto left = support::Sql("SHOW DATABASES LIKE '" + name + "'");
    ASSERT_TRUE(left.Ok()) << left.error;
    EXPECT_TRUE(left.rows.empty());
}

TEST(SupportServices, ConfigYamlDecodesToTheGivenSettings) {
    auto m = support::MysqlEnv();
    support::ConfigOptions o{.adminDsn = support::MysqlDsn(m), .webServerAddress = "127.0.0.1:18080"};
    o.dbNum = {1, 2};
    o.extraRootKeys = "  max_body_bytes: 4096\n";
    configYaml::Config c;
    auto err = configYaml::Unmarshal(support::ConfigYaml(o), c);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(c.Root.Debug);
    EXPECT_EQ(c.Root.WebServerAddress, "127.0.0.1:18080");
    EXPECT_EQ(c.Root.DbConfig.AdminDB.ConnectionString,
              m.user + ":" + m.password + "@tcp(" + m.host + ":" + std::to_string(m.port) + ")/" + m.database +
                  "?charset=utf8mb4&parseTime=true&loc=Local&timeout=5s");
    EXPECT_EQ(c.Root.DbConfig.PlayerDB.ConnectionString, c.Root.DbConfig.AdminDB.ConnectionString);
    EXPECT_EQ(c.Root.DbConfig.RedisConfig.ConnectionString, support::RedisAddr());
    EXPECT_EQ(c.Root.DbConfig.DBNum, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(c.Root.RabbitMQAddress, support::AmqpUrl());
    EXPECT_EQ(c.Root.MaxBodyBytes, 4096);
}

}  // namespace
