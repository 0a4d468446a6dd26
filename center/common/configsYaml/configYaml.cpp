#include "center/common/configsYaml/configYaml.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "center/common/configsYaml/decode.h"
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

constexpr int64_t kDefaultMaxBodyBytes = 1 << 20;
constexpr int64_t kDefaultMqPrefetch = 256;

// Operator settings: zero or empty means the default.
int64_t orDefault(int64_t v, int64_t fallback) { return v != 0 ? v : fallback; }
std::string orDefault(const std::string& v, const char* fallback) { return v.empty() ? fallback : v; }

Config g_config;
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
    std::string text = yamlUtil::LoadFromFile("config.yaml");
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
    if (r.MqPrefetch < 0 || r.MqPrefetch > 65535)
        return errorUtil::Error::Invalid("mq_prefetch: " + std::to_string(r.MqPrefetch) +
                                         " is out of range; give 0 to 65535 (0: 256)");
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
    const Root& r = g_config.Root;
    if (r.ShutdownGraceSeconds < 0)
        return errorUtil::Error::Invalid("shutdown_grace_seconds: " + std::to_string(r.ShutdownGraceSeconds) +
                                         " is negative; give the seconds an orderly stop may take (0: 10)");
    // Caps and time-outs: 0 takes the default; a negative one, or one past what a process can
    // hold open, is a mistake.
    const struct {
        const char* key;
        int64_t value, most;
        const char* what;
    } bounded[] = {
        {"max_connections", r.MaxConnections, 1000000, "connections open at once (0: 10000)"},
        {"tls_handshake_timeout_seconds", r.TlsHandshakeTimeoutSeconds, 3600, "seconds a TLS handshake may take (0: 10)"},
        {"tls_max_handshakes", r.TlsMaxHandshakes, 1000000, "TLS handshakes under way at once (0: 1024)"},
        {"tls_max_handshakes_per_address", r.TlsMaxHandshakesPerAddress, 1000000,
         "TLS handshakes under way from one address (0: 128)"},
        {"metrics_max_connections", r.MetricsMaxConnections, 100000, "metrics listener connections (0: 64)"},
    };
    for (const auto& b : bounded)
        if (b.value < 0 || b.value > b.most)
            return errorUtil::Error::Invalid(std::string(b.key) + ": " + std::to_string(b.value) + " is out of range; give the " +
                                             b.what + ", at most " + std::to_string(b.most));
    return {};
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
int64_t MaxBodyBytes() { return g_config.Root.MaxBodyBytes != 0 ? g_config.Root.MaxBodyBytes : kDefaultMaxBodyBytes; }
bool Console() { return g_config.Root.Console; }
int64_t MqPrefetch() { return g_config.Root.MqPrefetch != 0 ? g_config.Root.MqPrefetch : kDefaultMqPrefetch; }
const std::string& EsIndexPrefix() { return g_config.Root.EsIndexPrefix; }
const std::string& MonitorCenterUrl() { return g_config.Root.MonitorCenterUrl; }
int64_t ShutdownGraceSeconds() { return orDefault(g_config.Root.ShutdownGraceSeconds, 10); }
int64_t MqMaxMessageBytes() { return orDefault(g_config.Root.MqMaxMessageBytes, 16 << 20); }
const std::string& MetricsAddress() { return g_config.Root.MetricsAddress; }
std::string TokenStore() { return orDefault(g_config.Root.TokenStore, "memory"); }
std::string TokenKeyPrefix() { return orDefault(g_config.Root.TokenKeyPrefix, "velmora:token:"); }
bool MqExclusiveConsumer() { return g_config.Root.MqExclusiveConsumer; }
std::string MqQueueType() { return orDefault(g_config.Root.MqQueueType, "classic"); }
std::string MqStreamMaxAge() { return orDefault(g_config.Root.MqStreamMaxAge, "7D"); }
std::string MqStreamPositionTable() { return orDefault(g_config.Root.MqStreamPositionTable, "quistel_stream_position"); }
int64_t MaxConnections() { return orDefault(g_config.Root.MaxConnections, 10000); }
int64_t TlsHandshakeTimeoutSeconds() { return orDefault(g_config.Root.TlsHandshakeTimeoutSeconds, 10); }
int64_t TlsMaxHandshakes() { return orDefault(g_config.Root.TlsMaxHandshakes, 1024); }
int64_t TlsMaxHandshakesPerAddress() { return orDefault(g_config.Root.TlsMaxHandshakesPerAddress, 128); }
int64_t MetricsMaxConnections() { return orDefault(g_config.Root.MetricsMaxConnections, 64); }
int64_t LoginMaxFailures() { return orDefault(g_config.Root.LoginMaxFailures, 5); }
int64_t LoginFailureWindowSeconds() { return orDefault(g_config.Root.LoginFailureWindowSeconds, 900); }
const std::string& TlsCertFile() { return g_config.Root.TlsCertFile; }
const std::string& TlsKeyFile() { return g_config.Root.TlsKeyFile; }
const std::string& RabbitmqCaFile() { return g_config.Root.RabbitmqCaFile; }
std::string PasswordHash() { return orDefault(g_config.Root.PasswordHash, "md5"); }
int64_t PasswordMinLength() { return std::max<int64_t>(0, g_config.Root.PasswordMinLength); }
const std::vector<std::string>& TrustedProxies() { return g_config.Root.TrustedProxies; }

}  // namespace configYaml
