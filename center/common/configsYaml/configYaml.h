// The configuration module: reads config.yaml once at start-up and publishes its settings.
// Everything here is written by Init on the start-up task and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "center/common/configsYaml/config.h"
#include "tessel/errorUtil/error.h"
#include "tessel/mysqlUtil/dbConfig.h"
#include "tessel/redisUtil/redisConfig.h"

namespace configYaml {

/// The derived connection records; all seven are present, also for unused databases.
class DbConfig {
public:
    const std::vector<int64_t>& GetDBNum() const { return dbNum; }
    const mysqlUtil::DBConfig& GetAdminConfig() const { return adminConfig; }
    const mysqlUtil::DBConfig& GetUserConfig() const { return userConfig; }
    const mysqlUtil::DBConfig& GetPayConfig() const { return payConfig; }
    const mysqlUtil::DBConfig& GetGameModelConfig() const { return gameModelConfig; }
    const mysqlUtil::DBConfig& GetGameConfig() const { return gameConfig; }
    const mysqlUtil::DBConfig& GetPlayerConfig() const { return playerConfig; }
    const redisUtil::RedisConfig& GetRedisConfig() const { return redisConfig; }

    std::vector<int64_t> dbNum;
    mysqlUtil::DBConfig adminConfig, userConfig, payConfig, gameModelConfig, gameConfig, playerConfig;
    redisUtil::RedisConfig redisConfig;
};

struct LogMgrConfig {
    std::string GroupId;
    std::string GroupSecret;
    std::string ProductId;
};

struct FunctionConfig {
    std::string GameCode;
};

/// Start-up: log directory "LOG" (created and probed: one that cannot hold log files ends the
/// process), then config.yaml from the working directory. A file that cannot be read or decoded,
/// or a common setting out of range, ends the process (standard error, status 1).
void Init();

/// quistel's settings that can never work: a rabbitmq_address that is not an AMQP URI, an empty
/// mq_queue_name while db_config.db_num declares queues, mq_prefetch outside 0..65535. The one-line
/// message for the first of them, nothing when all are usable.
errorUtil::Error CheckQuistelSettings();

/// Settings both services act on: shutdown_grace_seconds not negative. Init ends start-up with
/// the message when there is one.
errorUtil::Error CheckCommonSettings();

/// Reads the settings file (fatal when unreadable) and decodes it into the settings record.
errorUtil::Error reloadConfig();

/// The settings file Init reads: "config.yaml" in the working directory unless the command line
/// named another. Set before Init.
void SetConfigPath(std::string path);
const std::string& ConfigPath();

/// --check-config: Init's checks without ending the process. lines: those start-up would print
/// (without their time stamp), in its order; empty when every check passed. A file that was read
/// and decoded is published as Init publishes it, so the service's own checks may follow.
struct StartupCheck {
    std::vector<std::string> lines;
    bool decoded = false;
};
StartupCheck CheckStartup();

/// Publishes a decoded record: base settings, derived records and the debug switch.
/// Init calls it; tests may call it to set up settings without a file.
void Apply(const Config& config);

// The settings record and the derived records.
const Config& ConfigYaml();
const DbConfig& DbConfigObj();
const LogMgrConfig& LogMgrConfigObj();
const FunctionConfig& FunctionConfigObj();
/// The db_num entries in file order.
const std::vector<int64_t>& GetDBNum();

// Published settings.
bool DEBUG();
const std::string& WebServerAddress();
const std::string& GrpcServerAddress();
const std::string& FightServerAddress();
int64_t BigGroupId();
int64_t BaseDay();
const std::string& EsUrls();
const std::string& Rabbitmq();
const std::string& RabbitMQName();
bool SqlUseMQ();

// Operator settings with their defaults applied.
/// Addresses and CIDR ranges admitted to the web API; empty when not configured.
const std::vector<std::string>& AdmittedIPs();
/// Largest request body accepted; 1 MiB when absent or 0.
int64_t MaxBodyBytes();
/// Whether velmora serves the administrators' console under /console/; true when absent.
bool Console();
/// Broker prefetch per consumer; 256 when absent or 0.
int64_t MqPrefetch();
/// Index prefix for the Elasticsearch sink; empty means the sink's per-service default.
const std::string& EsIndexPrefix();
/// Monitor-center URL; empty means the monitor's default.
const std::string& MonitorCenterUrl();
/// Seconds an orderly stop may take before what remains is cut off; 10 when absent or 0.
int64_t ShutdownGraceSeconds();
/// Largest broker message executed; 16 MiB when absent or 0.
int64_t MqMaxMessageBytes();
/// quistel's health and metrics listener host:port; empty means none.
const std::string& MetricsAddress();
/// Where login tokens live: "memory" (also when absent or empty) or "redis".
std::string TokenStore();
/// Key prefix of login tokens in Redis; "velmora:token:" when absent or empty.
std::string TokenKeyPrefix();
/// Each queue consumed with the exclusive flag (a standby quistel waits its turn).
bool MqExclusiveConsumer();
/// "classic" (also when absent or empty), "quorum" or "stream".
std::string MqQueueType();
/// How long a stream queue keeps its messages, in RabbitMQ's x-max-age form; "7D" when absent or empty.
std::string MqStreamMaxAge();
/// The table of the admin database holding each stream's applied position;
/// "quistel_stream_position" when absent or empty.
std::string MqStreamPositionTable();
/// Failed sign-ins of one account from one address before it is refused; 5 when absent or 0.
/// velmora: connections open at once on web_server_address (default 10000).
int64_t MaxConnections();
/// velmora, HTTPS: seconds from the accept to the end of the handshake (default 10).
int64_t TlsHandshakeTimeoutSeconds();
/// velmora, HTTPS: handshakes under way at once, overall (default 1024) and per address (128).
int64_t TlsMaxHandshakes();
int64_t TlsMaxHandshakesPerAddress();
/// quistel: connections open at once on metrics_address (default 64).
int64_t MetricsMaxConnections();
int64_t LoginMaxFailures();
/// The window of those failures in seconds; 900 when absent or 0.
int64_t LoginFailureWindowSeconds();
/// PEM certificate chain and key of velmora's HTTPS; both empty: plain HTTP.
const std::string& TlsCertFile();
const std::string& TlsKeyFile();
/// PEM CA bundle for amqps:// brokers; empty: the system's trust store.
const std::string& RabbitmqCaFile();
/// How new passwords are stored: "md5" (also when absent or empty) or "argon2id".
std::string PasswordHash();
/// Shortest new password accepted; 0 (also when absent or negative): any non-empty one.
int64_t PasswordMinLength();
/// Proxies whose X-Forwarded-For names the caller: exact addresses or CIDR ranges; empty: none.
const std::vector<std::string>& TrustedProxies();

}  // namespace configYaml
