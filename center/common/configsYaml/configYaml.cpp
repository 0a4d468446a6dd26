#include "center/common/configsYaml/configYaml.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "center/common/configsYaml/decode.h"
#include "center/common/configsYaml/settings.h"
#include "center/common/rabbitmq/socket.h"
#include "center/common/rabbitmq/uri.h"
#include "tessel/debugUtil/debugUtil.h"
#include "tessel/stringUtil/forLog.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/yamlUtil/yamlUtil.h"

namespace configYaml {

namespace {

// Operator settings: zero or empty means the default of the key's row.
int64_t orDefault(int64_t v, const char* key) {
    if (v != 0) return v;
    return IntDefault(key);
}
std::string orDefault(const std::string& v, const char* key) { return v.empty() ? TextDefault(key) : v; }

Config g_config;
std::string g_configPath = "config.yaml";
DbConfig g_dbConfig;
LogMgrConfig g_logMgrConfig;
FunctionConfig g_functionConfig;

bool g_debug = false;
std::string g_webServerAddress, g_grpcServerAddress, g_fightServerAddress, g_esUrls, g_rabbitmq, g_rabbitMQName;
int64_t g_bigGroupId = 0, g_baseDay = 0;
bool g_sqlUseMQ = false;

// Go-style duration arithmetic: seconds to nanoseconds wraps instead of overflowing.
std::chrono::nanoseconds seconds(int64_t s) {
    return std::chrono::nanoseconds(int64_t(uint64_t(s) * 1000000000ULL));
}

void initBaseConfig(const Root& r) {
    g_debug = r.Debug;
    debugUtil::SetDebug(r.Debug);
    g_webServerAddress = r.WebServerAddress;
    g_grpcServerAddress = r.GrpcServerAddress;
    g_bigGroupId = r.BigGroupId;
    g_fightServerAddress = r.FightServerAddress;
    g_esUrls = r.EsUrls;
    g_baseDay = r.BaseDay;
    g_rabbitmq = r.RabbitMQAddress;
    g_rabbitMQName = r.RabbitMQName;
    g_sqlUseMQ = r.SqlUseMQ;
}

errorUtil::Error initDbConfig(const DBConfig& c) {
    logUtilPlus::DebugLog("开始加载DbConfig");
    auto mysql = [](const DatabaseConfig& d) {
        return mysqlUtil::NewDBConfig(d.ConnectionString, d.MaxOpenConns, d.MaxIdleConns);
    };
    const RedisConfig& rc = c.RedisConfig;
    DbConfig obj;
    obj.dbNum = c.DBNum;
    obj.adminConfig = mysql(c.AdminDB);
    obj.userConfig = mysql(c.UserDB);
    obj.payConfig = mysql(c.PayDB);
    obj.gameModelConfig = mysql(c.GameModel);
    obj.gameConfig = mysql(c.GameDB);
    obj.playerConfig = mysql(c.PlayerDB);
    obj.redisConfig = redisUtil::NewRedisConfig2(rc.ConnectionString, rc.Password, rc.Database, rc.MaxActive,
                                                 rc.MaxIdle, seconds(rc.IdleTimeout), seconds(rc.DialConnectTimeout));
    g_dbConfig = std::move(obj);
    return {};
}

void initFunctionConfig(const FunctionConf& f) { g_functionConfig = FunctionConfig{f.GameCode}; }

errorUtil::Error initLogMgrConfig(const LogMgr& l) {
    logUtilPlus::DebugLog("开始加载LogMgr");
    g_logMgrConfig = LogMgrConfig{l.GroupId, l.GroupSecret, l.ProductId};
    return {};
}

}  // namespace

errorUtil::Error reloadConfig() {
    std::string text = yamlUtil::LoadFromFile(g_configPath);
    return Unmarshal(text, g_config);
}

void Apply(const Config& config) {
    if (&config != &g_config) g_config = config;
    initBaseConfig(g_config.Root);
    initDbConfig(g_config.Root.DbConfig);
    initFunctionConfig(g_config.Root.FunctionConfig);
    initLogMgrConfig(g_config.Root.LogMgr);
}

// RabbitMQ's x-max-age: a positive whole number and a unit, Y M D h m or s.
static bool ValidMaxAge(const std::string& age) {
    if (age.size() < 2 || age.size() > 10 || age[0] < '1' || age[0] > '9') return false;
    for (size_t i = 0; i + 1 < age.size(); ++i)
        if (age[i] < '0' || age[i] > '9') return false;
    return std::string("YMDhms").find(age.back()) != std::string::npos;
}

// Goes into SQL as it stands: a plain identifier only.
static bool ValidTableName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

errorUtil::Error CheckQuistelSettings() {
    const Root& r = g_config.Root;
    // Retrying is for a broker that is down, not for an address that can never work.
    auto nodes = rabbitmq::ParseURIList(r.RabbitMQAddress);
    if (!nodes)
        return errorUtil::Error::Invalid("rabbitmq_address: \"" + rabbitmq::MaskURIList(r.RabbitMQAddress) +
                                         "\" is not an AMQP URI (amqp://user:password@host:port/vhost)");
    if (r.RabbitMQName.empty() && !r.DbConfig.DBNum.empty())
        return errorUtil::Error::Invalid(
                "mq_queue_name: empty; give the prefix of the queue names (\"<prefix>:<n>\" for each db_config.db_num entry)");
    if (auto err = CheckRanges(r, Service::Quistel)) return err;
    if (std::string type = MqQueueType(); type != "classic" && type != "quorum" && type != "stream")
        return errorUtil::Error::Invalid("mq_queue_type: \"" + stringUtil::ForLog(type) +
                                         "\" is unknown; give classic (the default), quorum or stream");
    if (!ValidMaxAge(MqStreamMaxAge()))
        return errorUtil::Error::Invalid("mq_stream_max_age: \"" + stringUtil::ForLog(MqStreamMaxAge()) +
                                         "\" is not a duration; give a positive number and one of Y M D h m s (7D)");
    if (!ValidTableName(MqStreamPositionTable()))
        return errorUtil::Error::Invalid("mq_stream_position_table: \"" + stringUtil::ForLog(MqStreamPositionTable()) +
                                         "\" is not a table name; give letters, digits and _ (at most 64)");
    if (r.MqExclusiveConsumer) {
        // Exclusive means one consumer per queue, this process's own second one too.
        std::set<int64_t> seen;
        for (int64_t n : r.DbConfig.DBNum)
            if (!seen.insert(n).second)
                return errorUtil::Error::Invalid("mq_exclusive_consumer: db_config.db_num lists " + std::to_string(n) +
                                                 " more than once; an exclusive consumer takes its queue alone");
    }
    bool tls = false;
    for (const auto& ep : *nodes) tls = tls || ep.tls;
    if (tls && !r.RabbitmqCaFile.empty()) {
        if (auto err = rabbitmq::CheckCaFile(r.RabbitmqCaFile))
            return errorUtil::Error::Invalid("rabbitmq_ca_file: no CA certificate can be read from " +
                                             r.RabbitmqCaFile + ": " + err.Text());
    }
    return {};
}

errorUtil::Error CheckCommonSettings() {
    return CheckRanges(g_config.Root, Service::Both);
}

void SetConfigPath(std::string path) { g_configPath = std::move(path); }
const std::string& ConfigPath() { return g_configPath; }

StartupCheck CheckStartup() {
    StartupCheck check;
    std::vector<std::string>& lines = check.lines;
    logUtil::SetLogPath("LOG");
    if (auto err = logUtil::CheckLogPath("LOG")) lines.push_back("LOG: " + err.Text());
    auto text = yamlUtil::ReadFile(g_configPath);
    if (!text.Ok()) {
        lines.push_back("Error reading config.yaml file: " + text.Err().Text());
        return check;
    }
    if (auto err = Unmarshal(text.Value(), g_config)) {
        lines.push_back("Error unmarshalling config file: " + err.Text());
        return check;
    }
    check.decoded = true;
    Apply(g_config);
    if (auto err = CheckCommonSettings()) lines.push_back(err.Text());
    return check;
}

void Init() {
    logUtil::SetLogPath("LOG");
    // Without this a service that cannot write its logs runs on with no word.
    if (auto err = logUtil::CheckLogPath("LOG")) stdLogUtil::Fatal("LOG: " + err.Text());
    if (auto err = reloadConfig()) stdLogUtil::Fatal("Error unmarshalling config file: " + err.Text());
    Apply(g_config);
    if (auto err = CheckCommonSettings()) stdLogUtil::Fatal(err.Text());
}

const Config& ConfigYaml() { return g_config; }
const DbConfig& DbConfigObj() { return g_dbConfig; }
const LogMgrConfig& LogMgrConfigObj() { return g_logMgrConfig; }
const FunctionConfig& FunctionConfigObj() { return g_functionConfig; }
const std::vector<int64_t>& GetDBNum() { return g_dbConfig.GetDBNum(); }

bool DEBUG() { return g_debug; }
const std::string& WebServerAddress() { return g_webServerAddress; }
const std::string& GrpcServerAddress() { return g_grpcServerAddress; }
const std::string& FightServerAddress() { return g_fightServerAddress; }
int64_t BigGroupId() { return g_bigGroupId; }
int64_t BaseDay() { return g_baseDay; }
const std::string& EsUrls() { return g_esUrls; }
const std::string& Rabbitmq() { return g_rabbitmq; }
const std::string& RabbitMQName() { return g_rabbitMQName; }
bool SqlUseMQ() { return g_sqlUseMQ; }

const std::vector<std::string>& AdmittedIPs() { return g_config.Root.AdmittedIPs; }
int64_t MaxBodyBytes() { return orDefault(g_config.Root.MaxBodyBytes, "max_body_bytes"); }
bool Console() { return g_config.Root.Console; }
int64_t MqPrefetch() { return orDefault(g_config.Root.MqPrefetch, "mq_prefetch"); }
const std::string& EsIndexPrefix() { return g_config.Root.EsIndexPrefix; }
const std::string& MonitorCenterUrl() { return g_config.Root.MonitorCenterUrl; }
int64_t ShutdownGraceSeconds() { return orDefault(g_config.Root.ShutdownGraceSeconds, "shutdown_grace_seconds"); }
int64_t MqMaxMessageBytes() { return orDefault(g_config.Root.MqMaxMessageBytes, "mq_max_message_bytes"); }
const std::string& MetricsAddress() { return g_config.Root.MetricsAddress; }
std::string TokenStore() { return orDefault(g_config.Root.TokenStore, "token_store"); }
std::string TokenKeyPrefix() { return orDefault(g_config.Root.TokenKeyPrefix, "token_key_prefix"); }
bool MqExclusiveConsumer() { return g_config.Root.MqExclusiveConsumer; }
std::string MqQueueType() { return orDefault(g_config.Root.MqQueueType, "mq_queue_type"); }
std::string MqStreamMaxAge() { return orDefault(g_config.Root.MqStreamMaxAge, "mq_stream_max_age"); }
std::string MqStreamPositionTable() { return orDefault(g_config.Root.MqStreamPositionTable, "mq_stream_position_table"); }
int64_t MaxConnections() { return orDefault(g_config.Root.MaxConnections, "max_connections"); }
int64_t TlsHandshakeTimeoutSeconds() { return orDefault(g_config.Root.TlsHandshakeTimeoutSeconds, "tls_handshake_timeout_seconds"); }
int64_t TlsMaxHandshakes() { return orDefault(g_config.Root.TlsMaxHandshakes, "tls_max_handshakes"); }
int64_t TlsMaxHandshakesPerAddress() { return orDefault(g_config.Root.TlsMaxHandshakesPerAddress, "tls_max_handshakes_per_address"); }
int64_t MetricsMaxConnections() { return orDefault(g_config.Root.MetricsMaxConnections, "metrics_max_connections"); }
int64_t LoginMaxFailures() { return orDefault(g_config.Root.LoginMaxFailures, "login_max_failures"); }
int64_t LoginFailureWindowSeconds() {
    return orDefault(g_config.Root.LoginFailureWindowSeconds, "login_failure_window_seconds");
}
const std::string& TlsCertFile() { return g_config.Root.TlsCertFile; }
const std::string& TlsKeyFile() { return g_config.Root.TlsKeyFile; }
const std::string& RabbitmqCaFile() { return g_config.Root.RabbitmqCaFile; }
std::string PasswordHash() { return orDefault(g_config.Root.PasswordHash, "password_hash"); }
int64_t PasswordMinLength() { return std::max<int64_t>(0, g_config.Root.PasswordMinLength); }
const std::vector<std::string>& TrustedProxies() { return g_config.Root.TrustedProxies; }

}  // namespace configYaml
