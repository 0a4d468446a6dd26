// The command line of both programs: checking a settings file without starting, --version,
// --help, refusals; and `quistel replay` of journal files.
#include <gtest/gtest.h>

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/quistelSupport/quistelSupport.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    support::ExitStatus status;
    std::string out, err;
};

Outcome RunIn(const fs::path& dir, const std::string& bin, std::vector<std::string> args, const std::string& name = "") {
    support::SpawnOptions o;
    o.program = bin;
    o.args = std::move(args);
    o.cwd = dir;
    o.outputDir = dir;
    o.name = name;
    auto p = support::Process::Spawn(o);
    auto st = p.Wait(support::Duration(30000));
    if (!st) {
        p.Kill();
        ADD_FAILURE() << bin << ": still running\n" << p.Output();
        return {};
    }
    return {*st, p.Stdout(), p.Stderr()};
}

support::ConfigOptions Usable(const std::string& adminDsn) {
    support::ConfigOptions c;
    c.adminDsn = adminDsn;
    c.debug = false;
    c.webServerAddress = "127.0.0.1:1";
    return c;
}

const std::string kStamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";

TEST(CommandLine, CheckConfigVersionHelpAndRefusals) {
    support::MysqlConfig m = support::MysqlEnv();
    const std::string good = support::ConfigYaml(Usable(support::MysqlDsn(m)));
    // Nothing listens on a port just freed: every connection to it is refused at once.
    const std::string closed = std::to_string(support::FreePort());
    support::MysqlConfig wrong = m;
    wrong.port = std::stoi(closed);
    wrong.password = "hunter2";
    support::ConfigOptions down = Usable(support::MysqlDsn(wrong));
    down.redisAddr = "127.0.0.1:" + closed;
    down.rabbitmqAddress = "amqp://guest:hunter2@127.0.0.1:" + closed + "/";
    struct Case {
        const char* name;
        const char* bin;
        std::vector<std::string> args;
        std::string file;  // written as config.yaml unless empty
        int code;
        std::string out, err;  // regexes of the whole standard output and error
    };
    const std::string version = std::string(" 1\\.0\\.0 \\(") + CMAKE_BUILD_TYPE_TEXT + "\\)\n";
    const Case cases[] = {
        {"velmora good", VELMORA_BIN, {"--check-config"}, good, 0, "config.yaml: ok\n", ""},
        {"quistel good, other path", QUISTEL_BIN, {"--config", "other.yaml", "--check-config"}, "", 0, "other.yaml: ok\n", ""},
        {"velmora negative body", VELMORA_BIN, {"--check-config"}, good + "  max_body_bytes: -1\n", 1, "",
         kStamp + "max_body_bytes: -1 is negative; give the largest request body in bytes \\(0: 1 MiB\\)\n"},
        // Every failing check is named, common and the service's own, without a connection.
        {"velmora three faults", VELMORA_BIN, {"--check-config"},
         "root:\n  admitted_ips: [300.1.1.1]\n  tls_cert_file: /nonexistent.pem\n"
         "  db_config:\n    user_db:\n      connection_string: \"u:hunter2@tcp(127.0.0.1:1)/d?tls=maybe\"\n",
         1, "",
         kStamp + "admitted_ips: .*\n" + kStamp + "HTTPS \\(tls_cert_file, tls_key_file\\): .*\n" + kStamp +
                 "初始化数据库:u:\\*\\*\\*@tcp\\(127.0.0.1:1\\)/d\\?tls=maybe失败，错误信息为：invalid DSN: .*\n" + kStamp +
                 "初始化数据库:admin_db的connection_string为空.*\n"},
        {"quistel two faults", QUISTEL_BIN, {"--check-config"},
         good + "  shutdown_grace_seconds: -1\n  mq_prefetch: 70000\n", 1, "",
         kStamp + "shutdown_grace_seconds: -1 is negative.*\n" + kStamp + "mq_prefetch: 70000 is out of range.*\n"},
        {"quistel wrong type", QUISTEL_BIN, {"--check-config"}, "root:\n  order_id: abc\n", 1, "",
         kStamp + "Error unmarshalling config file: yaml: unmarshal errors: .*order_id.*\n"},
        {"velmora missing file", VELMORA_BIN, {"--config", "missing.yaml", "--check-config"}, "", 1, "",
         kStamp + "Error reading config.yaml file: open missing.yaml: [Nn]o such file or directory\n"},
        {"quistel connect ok", QUISTEL_BIN, {"--check-config", "--connect"}, good, 0,
         "config.yaml: ok\n(admin_db|user_db|pay_db|game_model|game_db|player_db): .+: ok\n(.+: ok\n){5}"
         "redis_config: .+ DB 0: ok\nrabbitmq_address: amqp://.+: ok\n",
         ""},
        // Each unreachable server is named, the password masked; the file itself is fine.
        {"quistel connect down", QUISTEL_BIN, {"--check-config", "--connect"}, support::ConfigYaml(down), 1,
         "config.yaml: ok\n",
         "admin_db: [^:]+:\\*\\*\\*@tcp\\(127.0.0.1:" + closed + "\\)/.+\n(.+\n){5}redis_config: 127.0.0.1:" + closed +
                 " DB 0: .+\nrabbitmq_address: amqp://guest:\\*\\*\\*@127.0.0.1:" + closed + "/: .+\n"},
        {"velmora version", VELMORA_BIN, {"--version"}, "", 0, "velmora" + version, ""},
        {"quistel version", QUISTEL_BIN, {"--version"}, "", 0, "quistel" + version, ""},
        {"velmora help", VELMORA_BIN, {"--help"}, "", 0, "(.*\n)*  create-admin.*\n(.*\n)*", ""},
        {"quistel help", QUISTEL_BIN, {"-h"}, "", 0, "(.*\n)*  replay FILE\\.\\.\\. \\[--dry-run\\] \\[--queue N\\].*\n(.*\n)*", ""},
        {"velmora unknown option", VELMORA_BIN, {"--chek-config"}, good, 2, "",
         "velmora: unknown option --chek-config\nusage: velmora .*\n(.*\n)*"},
        {"quistel unknown command", QUISTEL_BIN, {"replai", "x"}, good, 2, "", "quistel: unknown command replai\nusage: (.*\n)+"},
        {"replay without a file", QUISTEL_BIN, {"replay", "--dry-run"}, good, 2, "", "quistel: replay needs FILE\\.\\.\\.\n(.*\n)+"},
        {"connect alone", VELMORA_BIN, {"--connect"}, good, 2, "", "velmora: --connect goes with --check-config\n(.*\n)+"},
        {"option of another command", VELMORA_BIN, {"--dry-run"}, good, 2, "", "velmora: unknown option --dry-run\n(.*\n)+"},
    };
    for (const Case& c : cases) {
        support::WorkDir dir("command_line");
        if (!c.file.empty()) dir.WriteFile("config.yaml", c.file);
        dir.WriteFile("other.yaml", good);
        Outcome r = RunIn(dir.Path(), c.bin, c.args);
        EXPECT_TRUE(r.status.Exited(c.code)) << c.name << ": " << r.status.Text() << "\n" << r.out << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << c.name << ": standard output\n" << r.out;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << c.name << ": standard error\n" << r.err;
        EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos) << c.name;
    }
}

// A journal as quistel writes it, replayed on a scratch database.
class Replay : public ::testing::Test {
protected:
    void SetUp() override {
        db_.emplace("replay");
        ASSERT_TRUE(db_->Sql("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)").Ok());
        dir_.WriteFile("config.yaml", support::ConfigYaml(Usable(db_->Dsn())));
    }
    Outcome Quistel(std::vector<std::string> args, const std::string& name = "") {
        args.insert(args.begin(), "replay");
        return RunIn(dir_.Path(), QUISTEL_BIN, args, name);
    }
    std::vector<std::string> Rows() {
        std::vector<std::string> out;
        for (auto& row : db_->Sql("SELECT id, v FROM t ORDER BY id").rows) out.push_back(*row[0] + "=" + *row[1]);
        return out;
    }
    std::optional<support::ScratchDatabase> db_;
    support::WorkDir dir_{"replay"};
    const std::string file_ = "ErrSql/2026-01-02/2026-01-02 09.txt";
};

TEST_F(Replay, RunsWhatItCanAndKeepsTheRest) {
    const std::string refused = "INSERT INTO later VALUES (5);\r\n";
    const std::string cutShort = "INSERT INTO t VALUES (9, 'torn')";
    // The second record holds ";\r\n" inside its literal; the last one lost its terminator.
    const std::string journal = "INSERT INTO t VALUES (1, 'a');\r\n" + refused +
                                "INSERT INTO t VALUES (2, 'x;\r\ny');\r\n" + cutShort;
    dir_.WriteFile(file_, journal);

    Outcome dry = Quistel({file_, "--dry-run"});
    EXPECT_TRUE(dry.status.Exited(0)) << dry.status.Text() << dry.out << dry.err;
    EXPECT_NE(dry.out.find(":1: would run: INSERT INTO t VALUES (1, 'a')"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find(":4: cannot be cut cleanly"), std::string::npos) << dry.out;
    EXPECT_EQ(support::ReadFile(dir_ / file_), journal);
    EXPECT_TRUE(Rows().empty());

    Outcome first = Quistel({file_});
    EXPECT_TRUE(first.status.Exited(1)) << first.status.Text() << first.out << first.err;
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1=a", "2=x;\r\ny"}));
    EXPECT_NE(first.out.find(":2: refused: INSERT INTO later VALUES (5): "), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("later' doesn't exist"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("replay: 2 ran, 1 refused, 1 cannot be cut cleanly, 0 not tried"), std::string::npos)
            << first.out;
    EXPECT_EQ(support::ReadFile(dir_ / file_), refused + cutShort);
    for (auto& e : fs::directory_iterator(dir_ / "ErrSql/2026-01-02"))
        EXPECT_EQ(e.path().filename(), "2026-01-02 09.txt") << "a temporary file stayed";

    // Once the database takes the rest, the file goes.
    ASSERT_TRUE(db_->Sql("CREATE TABLE later (n INT)").Ok());
    dir_.WriteFile(file_, refused);
    Outcome second = Quistel({file_});
    EXPECT_TRUE(second.status.Exited(0)) << second.status.Text() << second.out << second.err;
    EXPECT_FALSE(fs::exists(dir_ / file_));
    EXPECT_EQ(db_->Sql("SELECT n FROM later").rows.size(), 1u);
}

TEST_F(Replay, TwoReplaysOfOneFileRunEachStatementOnce) {
    ASSERT_TRUE(db_->Sql("CREATE TABLE counter (n INT)").Ok());
    ASSERT_TRUE(db_->Sql("INSERT INTO counter VALUES (0)").Ok());
    // The first statement keeps the file locked long enough for the other replay to arrive.
    std::string journal = "DO SLEEP(1.5);\r\n";
    const int kStatements = 300;
    for (int i = 0; i < kStatements; ++i) journal += "UPDATE counter SET n = n + 1;\r\n";
    dir_.WriteFile(file_, journal);
    support::SpawnOptions o;
    o.program = QUISTEL_BIN;
    o.args = {"replay", file_};
    o.cwd = o.outputDir = dir_.Path();
    o.name = "a";
    auto a = support::Process::Spawn(o);
    o.name = "b";
    auto b = support::Process::Spawn(o);
    auto sa = a.Wait(support::Duration(60000)), sb = b.Wait(support::Duration(60000));
    ASSERT_TRUE(sa && sb);
    EXPECT_TRUE(sa->Exited(0)) << a.Output();
    EXPECT_TRUE(sb->Exited(0)) << b.Output();
    EXPECT_EQ(*db_->Sql("SELECT n FROM counter").rows.at(0).at(0), std::to_string(kStatements))
            << a.Output() << b.Output();
    EXPECT_FALSE(fs::exists(dir_ / file_));
    // One of them waited for the other and found the file gone.
    const std::string waited = "another replay holds it; waiting";
    const std::string both = a.Stdout() + b.Stdout();
    EXPECT_NE(both.find(waited), std::string::npos) << both;
    EXPECT_NE(both.find("removed by another replay meanwhile; nothing left"), std::string::npos) << both;
}

TEST_F(Replay, QueuePublishesWithConfirms) {
    support::ConfigOptions c = Usable(db_->Dsn());
    c.queueName = "replay_" + std::to_string(::getpid());
    c.dbNum = {7};
    dir_.WriteFile("config.yaml", support::ConfigYaml(c));
    const std::string queue = c.queueName + ":7";
    quistelSupport::Amqp amqp;
    dir_.WriteFile(file_, "INSERT INTO t VALUES (1, 'a');\r\nINSERT INTO t VALUES (2, 'b');\r\n");

    Outcome r = Quistel({"--queue", "7", file_});
    EXPECT_TRUE(r.status.Exited(0)) << r.status.Text() << r.out << r.err;
    EXPECT_NE(r.out.find(":2: published: INSERT INTO t VALUES (2, 'b')"), std::string::npos) << r.out;
    auto counts = amqp.Inspect(queue);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->messages, 2u);
    EXPECT_FALSE(fs::exists(dir_ / file_));
    EXPECT_TRUE(Rows().empty()) << "published, not run";
    amqp.Delete(queue);

    // A number that no consumer serves is refused before anything is touched.
    dir_.WriteFile(file_, "INSERT INTO t VALUES (3, 'c');\r\n");
    Outcome refused = Quistel({"--queue", "8", file_});
    EXPECT_TRUE(refused.status.Exited(1)) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("--queue 8: db_config.db_num does not list it"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::exists(dir_ / file_));
}

}  // namespace
