// The records of config.yaml: every setting sits under the top-level key `root`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace configYaml {

struct ManagerCenterConf {
    std::string ManageCenterAPIUrl;  // manage_center_api_url
    std::string GroupType;           // group_type
    int64_t RefreshInterval = 0;     // refresh_interval
};

struct LogMgr {
    std::string GroupId;      // group_id
    std::string GroupSecret;  // group_secret
    std::string ProductId;    // product_id
};

struct DatabaseConfig {
    int64_t MaxOpenConns = 0;      // max_open_conns
    int64_t MaxIdleConns = 0;      // max_idle_conns
    std::string ConnectionString;  // connection_string; empty: the database is not used
};

struct RedisConfig {
    std::string ConnectionString;    // connection_string: host:port
    std::string Password;            // password
    int64_t Database = 0;            // database
    int64_t MaxActive = 0;           // max_active
    int64_t MaxIdle = 0;             // max_idle
    int64_t IdleTimeout = 0;         // idle_timeout, seconds
    int64_t DialConnectTimeout = 0;  // dial_connect_timeout, seconds
};

struct DBConfig {
    std::vector<int64_t> DBNum;  // db_num
    DatabaseConfig AdminDB;      // admin_db
    DatabaseConfig UserDB;       // user_db
    DatabaseConfig PayDB;        // pay_db
    DatabaseConfig GameModel;    // game_model
    DatabaseConfig GameDB;       // game_db
    DatabaseConfig PlayerDB;     // player_db
    configYaml::RedisConfig RedisConfig;  // redis_config
};

struct MonitorConf {
    std::string ServerIP;    // server_ip
    std::string ServerName;  // server_name
    int64_t Interval = 0;    // interval
};

struct FunctionConf {
    std::string GameCode;  // game_code
};

struct Root {
    bool Debug = false;                       // debug
    bool CrossServerCenter = false;           // cross_server_center
    ManagerCenterConf ManagerCenterConfig;    // manager_center_config
    configYaml::LogMgr LogMgr;                // log_mgr
    std::string WebServerAddress;             // web_server_address
    std::string GrpcServerAddress;            // grpc_server_address
    std::string FightServerAddress;           // fight_server_address
    std::string DataCenterAddress;            // data_center_address
    int64_t OrderId = 0;                      // order_id
    int64_t BigGroupId = 0;                   // big_group_id
    int64_t BaseDay = 0;                      // base_day
    std::string EsUrls;                       // es_urls
    std::string RabbitMQAddress;              // rabbitmq_address
    std::string RabbitMQName;                 // mq_queue_name
    bool SqlUseMQ = false;                    // sql_use_mq
    configYaml::DBConfig DbConfig;            // db_config
    MonitorConf MonitorConfig;                // monitor_config
    FunctionConf FunctionConfig;              // function_config

    // Operator settings beyond the original key tree; zero means "use the default"
    // (see the accessors in configYaml.h).
    std::vector<std::string> AdmittedIPs;     // admitted_ips: exact addresses or CIDR ranges
    int64_t MaxBodyBytes = 0;                 // max_body_bytes
    bool Console = true;                      // console: velmora serves /console/
    int64_t MqPrefetch = 0;                   // mq_prefetch
    std::string EsIndexPrefix;                // es_index_prefix
    std::string MonitorCenterUrl;             // monitor_center_url
    int64_t ShutdownGraceSeconds = 0;         // shutdown_grace_seconds
    int64_t MqMaxMessageBytes = 0;            // mq_max_message_bytes
    std::string MetricsAddress;               // metrics_address (quistel)
    std::string TokenStore;                   // token_store: memory or redis
    std::string TokenKeyPrefix;               // token_key_prefix
    bool MqExclusiveConsumer = false;         // mq_exclusive_consumer
    std::string MqQueueType;                  // mq_queue_type: classic, quorum or stream
    std::string MqStreamMaxAge;               // mq_stream_max_age
    std::string MqStreamPositionTable;        // mq_stream_position_table
    int64_t LoginMaxFailures = 0;             // login_max_failures
    int64_t LoginFailureWindowSeconds = 0;    // login_failure_window_seconds
    std::string TlsCertFile;                  // tls_cert_file
    std::string TlsKeyFile;                   // tls_key_file
    std::string RabbitmqCaFile;               // rabbitmq_ca_file
    std::string PasswordHash;                 // password_hash: md5 or argon2id
    int64_t PasswordMinLength = 0;            // password_min_length
    std::vector<std::string> TrustedProxies;  // trusted_proxies: exact addresses or CIDR ranges
    int64_t MaxConnections = 0;               // max_connections (velmora)
    int64_t TlsHandshakeTimeoutSeconds = 0;   // tls_handshake_timeout_seconds (velmora)
    int64_t TlsMaxHandshakes = 0;             // tls_max_handshakes (velmora)
    int64_t TlsMaxHandshakesPerAddress = 0;   // tls_max_handshakes_per_address (velmora)
    int64_t MetricsMaxConnections = 0;        // metrics_max_connections (quistel)
};

struct Config {
    configYaml::Root Root;  // root
};

}  // namespace configYaml
