#include "center/common/configsYaml/configYaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "center/common/configsYaml/decode.h"
#include "tessel/debugUtil/debugUtil.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const char* kFull = R"(root:
  debug: true
  cross_server_center: yes
  manager_center_config:
    manage_center_api_url: http://127.0.0.1:9000/api
    group_type: g1
    refresh_interval: 60
  log_mgr:
    group_id: "7"
    group_secret: s3cret
    product_id: p1
  web_server_address: 127.0.0.1:8080
  grpc_server_address: 127.0.0.1:8081
  fight_server_address: 127.0.0.1:8082
  data_center_address: 127.0.0.1:8083
  order_id: 12
  big_group_id: -3
  base_day: 0x10
  es_urls: http://127.0.0.1:9200
  rabbitmq_address: amqp://guest:guest@127.0.0.1:5672/
  mq_queue_name: sql
  sql_use_mq: true
  db_config:
    db_num: [1, 3]
    admin_db:
      max_open_conns: 5
      max_idle_conns: 2
      connection_string: root:pw@tcp(127.0.0.1:3306)/admin?charset=utf8mb4
    player_db:
      connection_string: root@tcp(127.0.0.1:3306)/player
    redis_config:
      connection_string: 127.0.0.1:6379
      password: rpw
      database: 3
      max_active: 8
      max_idle: 4
      idle_timeout: 30
      dial_connect_timeout: 2
  monitor_config:
    server_ip: 10.0.0.1
    server_name: box
    interval: 15
  function_config:
    game_code: gc
  admitted_ips: [127.0.0.1, "10.0.0.0/8"]
  max_body_bytes: 4096
  console: off
  mq_prefetch: 16
  es_index_prefix: idx
  monitor_center_url: http://127.0.0.1:1/monitor
  some_future_key: {a: [1, 2]}
)";

// Nine aliases of nine aliases, nine levels deep: a few lines that stand for 9^9 nodes.
std::string aliasBomb() {
    std::string y = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
        for (int k = 1; k < 9; ++k) y += ", " + prev;
        y += "]\n";
    }
    return y + "root: {debug: true}\n";
}

configYaml::Config mustDecode(const std::string& text) {
    configYaml::Config c;
    auto err = configYaml::Unmarshal(text, c);
    EXPECT_FALSE(err) << err.Text();
    return c;
}

TEST(ConfigDecode, FullFileFillsEveryField) {
    auto r = mustDecode(kFull).Root;
    EXPECT_TRUE(r.Debug);
    EXPECT_TRUE(r.CrossServerCenter);
    EXPECT_EQ(r.ManagerCenterConfig.ManageCenterAPIUrl, "http://127.0.0.1:9000/api");
    EXPECT_EQ(r.ManagerCenterConfig.GroupType, "g1");
    EXPECT_EQ(r.ManagerCenterConfig.RefreshInterval, 60);
    EXPECT_EQ(r.LogMgr.GroupId, "7");
    EXPECT_EQ(r.LogMgr.GroupSecret, "s3cret");
    EXPECT_EQ(r.LogMgr.ProductId, "p1");
    EXPECT_EQ(r.WebServerAddress, "127.0.0.1:8080");
    EXPECT_EQ(r.GrpcServerAddress, "127.0.0.1:8081");
    EXPECT_EQ(r.FightServerAddress, "127.0.0.1:8082");
    EXPECT_EQ(r.DataCenterAddress, "127.0.0.1:8083");
    EXPECT_EQ(r.OrderId, 12);
    EXPECT_EQ(r.BigGroupId, -3);
    EXPECT_EQ(r.BaseDay, 16);
    EXPECT_EQ(r.EsUrls, "http://127.0.0.1:9200");
    EXPECT_EQ(r.RabbitMQAddress, "amqp://guest:guest@127.0.0.1:5672/");
    EXPECT_EQ(r.RabbitMQName, "sql");
    EXPECT_TRUE(r.SqlUseMQ);
    EXPECT_THAT(r.DbConfig.DBNum, ::testing::ElementsAre(1, 3));
    EXPECT_EQ(r.DbConfig.AdminDB.MaxOpenConns, 5);
    EXPECT_EQ(r.DbConfig.AdminDB.MaxIdleConns, 2);
    EXPECT_EQ(r.DbConfig.AdminDB.ConnectionString, "root:pw@tcp(127.0.0.1:3306)/admin?charset=utf8mb4");
    EXPECT_EQ(r.DbConfig.PlayerDB.ConnectionString, "root@tcp(127.0.0.1:3306)/player");
    EXPECT_EQ(r.DbConfig.UserDB.ConnectionString, "");
    const auto& rc = r.DbConfig.RedisConfig;
    EXPECT_EQ(rc.ConnectionString, "127.0.0.1:6379");
    EXPECT_EQ(rc.Password, "rpw");
    EXPECT_EQ(rc.Database, 3);
    EXPECT_EQ(rc.MaxActive, 8);
    EXPECT_EQ(rc.MaxIdle, 4);
    EXPECT_EQ(rc.IdleTimeout, 30);
    EXPECT_EQ(rc.DialConnectTimeout, 2);
    EXPECT_EQ(r.MonitorConfig.ServerIP, "10.0.0.1");
    EXPECT_EQ(r.MonitorConfig.ServerName, "box");
    EXPECT_EQ(r.MonitorConfig.Interval, 15);
    EXPECT_EQ(r.FunctionConfig.GameCode, "gc");
    EXPECT_THAT(r.AdmittedIPs, ::testing::ElementsAre("127.0.0.1", "10.0.0.0/8"));
    EXPECT_EQ(r.MaxBodyBytes, 4096);
    EXPECT_FALSE(r.Console);
    EXPECT_EQ(r.MqPrefetch, 16);
    EXPECT_EQ(r.EsIndexPrefix, "idx");
    EXPECT_EQ(r.MonitorCenterUrl, "http://127.0.0.1:1/monitor");
}

// Files that load without error but leave (some) settings at their zero value.
TEST(ConfigDecode, ZeroValueCases) {
    struct Case { const char* name; const char* text; };
    const Case cases[] = {
        {"empty file", ""},
        {"comments only", "# nothing here\n"},
        {"root null", "root:\n"},
        {"settings without root", "debug: true\nweb_server_address: x\ndb_config:\n  db_num: [1]\n"
                                  "  admin_db: {connection_string: a@tcp(h)/d}\n"},
        {"root empty map", "root: {}\n"},
        {"explicit nulls", "root:\n  debug: ~\n  order_id: null\n  db_config:\n    db_num:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = mustDecode(c.text).Root;
        EXPECT_FALSE(r.Debug);
        EXPECT_EQ(r.WebServerAddress, "");
        EXPECT_EQ(r.OrderId, 0);
        EXPECT_TRUE(r.DbConfig.DBNum.empty());
        EXPECT_EQ(r.DbConfig.AdminDB.ConnectionString, "");
        EXPECT_TRUE(r.AdmittedIPs.empty());
        EXPECT_TRUE(r.Console);  // the one setting that is on unless turned off
    }
}

TEST(ConfigDecode, ScalarsIntoTextKeepTheirText) {
    auto r = mustDecode("root:\n  web_server_address: 8080\n  es_urls: true\n  mq_queue_name: '007'\n").Root;
    EXPECT_EQ(r.WebServerAddress, "8080");
    EXPECT_EQ(r.EsUrls, "true");
    EXPECT_EQ(r.RabbitMQName, "007");
    // A byte-order mark, CRLF line ends, tabs in quotes and any printable Unicode are plain text.
    r = mustDecode("\xEF\xBB\xBFroot:\r\n  mq_queue_name: \"队列\ta\"\r\n").Root;
    EXPECT_EQ(r.RabbitMQName, "队列\ta");
}

TEST(ConfigDecode, YamlBoolSpellings) {
    for (const char* t : {"true", "True", "TRUE", "yes", "on", "y"})
        EXPECT_TRUE(mustDecode(std::string("root: {debug: ") + t + "}").Root.Debug) << t;
    for (const char* f : {"false", "no", "Off", "N"})
        EXPECT_FALSE(mustDecode(std::string("root: {debug: true, sql_use_mq: ") + f + "}").Root.SqlUseMQ) << f;
}

TEST(ConfigDecode, WrongTypesAndBadYamlAreErrors) {
    const std::string bomb = aliasBomb();
    struct Case { const char* text; const char* mentions; };
    const Case cases[] = {
        {"root:\n  order_id: abc\n", "root.order_id"},
        {"root:\n  order_id: 1.5\n", "root.order_id"},
        {"root:\n  order_id: '12'\n", "root.order_id"},
        {"root:\n  order_id: 99999999999999999999\n", "root.order_id"},
        {"root:\n  debug: maybe\n", "root.debug"},
        {"root:\n  debug: 'true'\n", "root.debug"},
        {"root:\n  db_config:\n    db_num: 5\n", "root.db_config.db_num"},
        {"root:\n  db_config:\n    db_num: [1, x]\n", "root.db_config.db_num[1]"},
        {"root:\n  web_server_address: {host: a}\n", "root.web_server_address"},
        {"root:\n  web_server_address: [a]\n", "root.web_server_address"},
        {"root:\n  db_config:\n    redis_config: 7\n", "root.db_config.redis_config"},
        {"root:\n  db_config:\n    redis_config:\n      idle_timeout: 30s\n", "idle_timeout"},
        {"root:\n  admitted_ips: 127.0.0.1\n", "root.admitted_ips"},
        {"root:\n  max_body_bytes: big\n", "root.max_body_bytes"},
        {"root: 5\n", "root"},
        {"- a\n- b\n", "configYaml.Config"},
        {"root: [1, 2\n", "yaml"},
        {"root:\n  debug: true\n bad_indent: 1\n", "yaml"},
        {"root:\n  debug: false\n  debug: true\n", "line 3: key \"debug\" already set in map"},
        {"root:\n  db_config:\n    db_num: [1]\n  db_config: {}\n", "key \"db_config\" already set"},
        {"root:\n  unknown: {a: 1, a: 2}\n", "key \"a\" already set"},
        {"root:\n  x: &x {b: *x}\n", "line 2: anchor value contains itself"},
        {"root:\n  x: &x [1, [*x]]\n", "anchor value contains itself"},
        {"root:\n  db_config:\n    admin_db:\n      <<: 5\n", "line 4: map merge requires map"},
        {"root:\n  db_config:\n    admin_db:\n      <<: [{a: 1}, 2]\n", "map merge requires map"},
        {bomb.c_str(), "excessive aliasing"},
        {"root:\n  mq_queue_name: a\xFF" "b\n", "line 2: invalid UTF-8"},
        {"root:\n  web_server_address: \"a\x01" "b\"\n", "line 2: control characters are not allowed"},
        {"root:\n  mq_queue_name: a\xC2\x9B" "b\n", "control characters are not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        configYaml::Config out;
        out.Root.OrderId = 42;
        auto err = configYaml::Unmarshal(c.text, out);
        ASSERT_TRUE(err);
        EXPECT_THAT(err.Text(), HasSubstr(c.mentions));
        EXPECT_EQ(err.Text().find('\n'), std::string::npos) << "error text must be one line";
        EXPECT_EQ(out.Root.OrderId, 42) << "a failed decode leaves the record alone";
    }
}

// Shared database entries written once and merged in, as YAML 1.1 readers allow.
TEST(ConfigDecode, MergeKeysFoldTheNamedMappingsIn) {
    auto r = mustDecode(R"(base: &db {connection_string: shared, max_open_conns: 5}
other: &other {max_idle_conns: 7, max_open_conns: 6}
root:
  db_config:
    admin_db:
      <<: *db
    user_db:
      <<: *db
      connection_string: own
    pay_db:
      <<: [*other, *db]
    game_db: *db
    player_db: {"<<": *db}
  monitor_config:
    <<: {server_name: box}
)").Root;
    const auto& c = r.DbConfig;
    EXPECT_EQ(c.AdminDB.ConnectionString, "shared");
    EXPECT_EQ(c.AdminDB.MaxOpenConns, 5);
    EXPECT_EQ(c.UserDB.ConnectionString, "own") << "a key written in the mapping wins";
    EXPECT_EQ(c.UserDB.MaxOpenConns, 5);
    EXPECT_EQ(c.PayDB.MaxOpenConns, 6) << "earlier sources win";
    EXPECT_EQ(c.PayDB.MaxIdleConns, 7);
    EXPECT_EQ(c.PayDB.ConnectionString, "shared");
    EXPECT_EQ(c.GameDB.ConnectionString, "shared");
    EXPECT_EQ(c.PlayerDB.ConnectionString, "") << "a quoted << is an ordinary key";
    EXPECT_EQ(r.MonitorConfig.ServerName, "box");
}

TEST(ConfigDecode, EveryWrongValueIsNamed) {
    configYaml::Config out;
    auto err = configYaml::Unmarshal("root:\n  order_id: abc\n  base_day: x\n  big_group_id: yes\n", out);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr("line 2: cannot unmarshal !!str `abc` into int64 (root.order_id)"));
    EXPECT_THAT(err.Text(), HasSubstr("line 3: cannot unmarshal !!str `x` into int64 (root.base_day)"));
    EXPECT_THAT(err.Text(), HasSubstr("line 4: cannot unmarshal !!bool `yes` into int64 (root.big_group_id)"));
}

TEST(ConfigApply, PublishesSettingsAndDerivedRecords) {
    configYaml::Apply(mustDecode(kFull));
    EXPECT_TRUE(configYaml::DEBUG());
    EXPECT_TRUE(debugUtil::IsDebug());
    EXPECT_EQ(configYaml::WebServerAddress(), "127.0.0.1:8080");
    EXPECT_EQ(configYaml::GrpcServerAddress(), "127.0.0.1:8081");
    EXPECT_EQ(configYaml::FightServerAddress(), "127.0.0.1:8082");
    EXPECT_EQ(configYaml::BigGroupId(), -3);
    EXPECT_EQ(configYaml::BaseDay(), 16);
    EXPECT_EQ(configYaml::EsUrls(), "http://127.0.0.1:9200");
    EXPECT_EQ(configYaml::Rabbitmq(), "amqp://guest:guest@127.0.0.1:5672/");
    EXPECT_EQ(configYaml::RabbitMQName(), "sql");
    EXPECT_TRUE(configYaml::SqlUseMQ());
    EXPECT_THAT(configYaml::GetDBNum(), ::testing::ElementsAre(1, 3));

    const auto& db = configYaml::DbConfigObj();
    EXPECT_EQ(db.GetAdminConfig().ConnectionString, "root:pw@tcp(127.0.0.1:3306)/admin?charset=utf8mb4");
    EXPECT_EQ(db.GetAdminConfig().MaxOpenConns, 5);
    EXPECT_EQ(db.GetAdminConfig().MaxIdleConns, 2);
    EXPECT_EQ(db.GetUserConfig().ConnectionString, "");
    EXPECT_EQ(db.GetPayConfig().ConnectionString, "");
    EXPECT_EQ(db.GetGameModelConfig().ConnectionString, "");
    EXPECT_EQ(db.GetGameConfig().ConnectionString, "");
    EXPECT_EQ(db.GetPlayerConfig().ConnectionString, "root@tcp(127.0.0.1:3306)/player");
    const auto& rc = db.GetRedisConfig();
    EXPECT_EQ(rc.ConnectionString, "127.0.0.1:6379");
    EXPECT_EQ(rc.Password, "rpw");
    EXPECT_EQ(rc.Database, 3);
    EXPECT_EQ(rc.MaxActive, 8);
    EXPECT_EQ(rc.MaxIdle, 4);
    EXPECT_EQ(rc.IdleTimeout, std::chrono::seconds(30));
    EXPECT_EQ(rc.DialConnectTimeout, std::chrono::seconds(2));

    EXPECT_EQ(configYaml::LogMgrConfigObj().GroupId, "7");
    EXPECT_EQ(configYaml::LogMgrConfigObj().GroupSecret, "s3cret");
    EXPECT_EQ(configYaml::LogMgrConfigObj().ProductId, "p1");
    EXPECT_EQ(configYaml::FunctionConfigObj().GameCode, "gc");
    EXPECT_THAT(configYaml::AdmittedIPs(), ::testing::ElementsAre("127.0.0.1", "10.0.0.0/8"));
    EXPECT_EQ(configYaml::MaxBodyBytes(), 4096);
    EXPECT_EQ(configYaml::MqPrefetch(), 16);
    EXPECT_EQ(configYaml::EsIndexPrefix(), "idx");
    EXPECT_EQ(configYaml::MonitorCenterUrl(), "http://127.0.0.1:1/monitor");

    // A second, empty file resets everything: zero values and the operator defaults.
    configYaml::Apply(configYaml::Config{});
    EXPECT_FALSE(configYaml::DEBUG());
    EXPECT_FALSE(debugUtil::IsDebug());
    EXPECT_TRUE(configYaml::GetDBNum().empty());
    EXPECT_EQ(configYaml::DbConfigObj().GetRedisConfig().IdleTimeout, std::chrono::nanoseconds(0));
    EXPECT_EQ(configYaml::MaxBodyBytes(), 1048576);
    EXPECT_EQ(configYaml::MqPrefetch(), 256);
    EXPECT_TRUE(configYaml::AdmittedIPs().empty());
    EXPECT_EQ(configYaml::EsIndexPrefix(), "");
    EXPECT_EQ(configYaml::MonitorCenterUrl(), "");
}

// Init runs in a temporary working directory, as the services do.
class ConfigInit : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("configYaml_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    void write(const std::string& text) { std::ofstream(dir_ / "config.yaml") << text; }
    fs::path dir_, old_;
};

constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(ConfigInit, LoadsFromWorkingDirectory) {
    write("root:\n  web_server_address: 127.0.0.1:9\n  db_config:\n    redis_config: {idle_timeout: 30}\n"
          "  rabbitmq_address: amqp://x\n  mq_queue_name: q\n  sql_use_mq: true\n  db_config2: 1\n");
    configYaml::Init();
    EXPECT_EQ(configYaml::WebServerAddress(), "127.0.0.1:9");
    EXPECT_EQ(configYaml::DbConfigObj().GetRedisConfig().IdleTimeout, std::chrono::seconds(30));
    EXPECT_FALSE(configYaml::DEBUG());
}

TEST_F(ConfigInit, AFileThatCannotBeUsedEndsTheProcessWithItsMessage) {
    // What stands at config.yaml (nothing, a directory, or a file with text) and the one line
    // written before exit status 1.
    struct Case {
        enum { Nothing, Directory, File } at;
        std::string text, want;
    };
    const Case cases[] = {
        {Case::Nothing, "", "Error reading config.yaml file: open config.yaml: no such file or directory"},
        {Case::Directory, "", "Error reading config.yaml file: read config.yaml: is a directory"},
        {Case::File, "root:\n  order_id: abc\n",
         "Error unmarshalling config file: yaml: unmarshal errors: line 2: "
         "cannot unmarshal !!str `abc` into int64 \\(root.order_id\\)"},
        {Case::File, "root: [1, 2\n", "Error unmarshalling config file: yaml: .*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        fs::remove_all(dir_ / "config.yaml");
        if (c.at == Case::Directory) fs::create_directory(dir_ / "config.yaml");
        if (c.at == Case::File) write(c.text);
        EXPECT_EXIT(configYaml::Init(), ::testing::ExitedWithCode(1), std::string(kStamp) + c.want + "\n$");
    }
}

}  // namespace
