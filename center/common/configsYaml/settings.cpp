#include "center/common/configsYaml/settings.h"

#include <stdexcept>

namespace configYaml {
namespace {

constexpr Setting Bool(const char* key, Field f, Service s, const char* doc) { return {key, Type::Bool, f, s, doc}; }
constexpr Setting Int(const char* key, Field f, Service s, const char* doc) { return {key, Type::Int, f, s, doc}; }
constexpr Setting Text(const char* key, Field f, Service s, const char* doc) { return {key, Type::Text, f, s, doc}; }
constexpr Setting IntList(const char* key, Field f, Service s, const char* doc) { return {key, Type::IntList, f, s, doc}; }
constexpr Setting TextList(const char* key, Field f, Service s, const char* doc) { return {key, Type::TextList, f, s, doc}; }

constexpr Service V = Service::Velmora, Q = Service::Quistel, B = Service::Both, N = Service::None;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The six MySQL databases share their three keys.
#define DATABASE(name, member, what)                                                                               \
    Int("db_config." name ".max_open_conns", CONFIG_FIELD(DbConfig.member.MaxOpenConns), N,                       \
        what ": largest connection pool (read, not applied)"),                                                    \
    Int("db_config." name ".max_idle_conns", CONFIG_FIELD(DbConfig.member.MaxIdleConns), N,                       \
        what ": idle connections kept (read, not applied)"),                                                      \
    Text("db_config." name ".connection_string", CONFIG_FIELD(DbConfig.member.ConnectionString), B,               \
         what ": MySQL data-source name user:password@tcp(host:port)/database?options (\"\": unused)")

// In decoding order: a decoding error names the keys in this order.
const std::vector<Setting> kSettings = {
    Bool("debug", CONFIG_FIELD(Debug), B,
         "Debug mode: log lines also on the console, API calls traced, every caller address admitted"),
    Bool("cross_server_center", CONFIG_FIELD(CrossServerCenter), N, "Accepted for the installation; not acted on"),
    Text("manager_center_config.manage_center_api_url", CONFIG_FIELD(ManagerCenterConfig.ManageCenterAPIUrl), N,
         "Manager center API URL; not acted on"),
    Text("manager_center_config.group_type", CONFIG_FIELD(ManagerCenterConfig.GroupType), N,
         "Manager center group type; not acted on"),
    Int("manager_center_config.refresh_interval", CONFIG_FIELD(ManagerCenterConfig.RefreshInterval), N,
        "Manager center refresh interval; not acted on"),
    Text("log_mgr.group_id", CONFIG_FIELD(LogMgr.GroupId), N, "Log manager group id (copied, not acted on)"),
    Text("log_mgr.group_secret", CONFIG_FIELD(LogMgr.GroupSecret), N, "Log manager group secret (copied, not acted on)"),
    Text("log_mgr.product_id", CONFIG_FIELD(LogMgr.ProductId), N, "Log manager product id (copied, not acted on)"),
    Text("web_server_address", CONFIG_FIELD(WebServerAddress), V, "HTTP listen address of the admin API (host:port)"),
    Text("grpc_server_address", CONFIG_FIELD(GrpcServerAddress), N, "Published for the installation; not acted on"),
    Text("fight_server_address", CONFIG_FIELD(FightServerAddress), N, "Published for the installation; not acted on"),
    Text("data_center_address", CONFIG_FIELD(DataCenterAddress), N, "Accepted for the installation; not acted on"),
    Int("order_id", CONFIG_FIELD(OrderId), N, "Accepted for the installation; not acted on"),
    Int("big_group_id", CONFIG_FIELD(BigGroupId), N, "Published for the installation; not acted on"),
    Int("base_day", CONFIG_FIELD(BaseDay), N, "Published for the installation; not acted on"),
    Text("es_urls", CONFIG_FIELD(EsUrls), B, "Elasticsearch base URLs, comma-separated (\"\": log lines stay local)"),
    Text("rabbitmq_address", CONFIG_FIELD(RabbitMQAddress), Q,
         "Broker URL amqp://user:password@host:port/vhost (amqps:// for TLS); several, comma-separated: one cluster's nodes"),
    Text("mq_queue_name", CONFIG_FIELD(RabbitMQName), Q,
         "Queue name prefix: one durable queue \"<prefix>:<n>\" per db_config.db_num entry"),
    Bool("sql_use_mq", CONFIG_FIELD(SqlUseMQ), N, "Published for the installation; not acted on"),
    IntList("db_config.db_num", CONFIG_FIELD(DbConfig.DBNum), Q, "Database numbers, one statement queue each"),
    DATABASE("admin_db", AdminDB, "Admin database"),
    DATABASE("user_db", UserDB, "User database"),
    DATABASE("pay_db", PayDB, "Pay database"),
    DATABASE("game_model", GameModel, "Game model database"),
    DATABASE("game_db", GameDB, "Game database"),
    DATABASE("player_db", PlayerDB, "Player database"),
    Text("db_config.redis_config.connection_string", CONFIG_FIELD(DbConfig.RedisConfig.ConnectionString), B,
         "Redis address host:port (\"\": localhost:6379)"),
    Text("db_config.redis_config.password", CONFIG_FIELD(DbConfig.RedisConfig.Password), B,
         "Redis password (\"\": none)"),
    Int("db_config.redis_config.database", CONFIG_FIELD(DbConfig.RedisConfig.Database), B, "Redis database number"),
    Int("db_config.redis_config.max_active", CONFIG_FIELD(DbConfig.RedisConfig.MaxActive), N,
        "Redis pool size (read, not applied)"),
    Int("db_config.redis_config.max_idle", CONFIG_FIELD(DbConfig.RedisConfig.MaxIdle), N,
        "Redis idle connections kept (read, not applied)"),
    Int("db_config.redis_config.idle_timeout", CONFIG_FIELD(DbConfig.RedisConfig.IdleTimeout), B,
        "Redis idle time-out in seconds"),
    Int("db_config.redis_config.dial_connect_timeout", CONFIG_FIELD(DbConfig.RedisConfig.DialConnectTimeout), B,
        "Redis dial time-out in seconds"),
    Text("monitor_config.server_ip", CONFIG_FIELD(MonitorConfig.ServerIP), N, "Monitor server address; not acted on"),
    Text("monitor_config.server_name", CONFIG_FIELD(MonitorConfig.ServerName), N, "Monitor server name; not acted on"),
    Int("monitor_config.interval", CONFIG_FIELD(MonitorConfig.Interval), N, "Monitor interval; not acted on"),
    Text("function_config.game_code", CONFIG_FIELD(FunctionConfig.GameCode), N, "Game code (copied, not acted on)"),
    TextList("admitted_ips", CONFIG_FIELD(AdmittedIPs), V,
             "Caller addresses admitted outside debug mode: exact addresses or CIDR ranges"),
    Int("max_body_bytes", CONFIG_FIELD(MaxBodyBytes), V, "Largest accepted request body in bytes")
            .Default(1 << 20, "1 MiB")
            .Range(0, kMax, "give the largest request body in bytes (0: 1 MiB)"),
    Bool("console", CONFIG_FIELD(Console), V, "Serve the administrators' console at /console/; false: a GET there is answered like any other GET")
            .Default("true"),
    Int("mq_prefetch", CONFIG_FIELD(MqPrefetch), Q, "Unacknowledged messages the broker may push to each consumer")
            .Default(256)
            .Range(0, 65535, "give 0 to 65535 (0: 256)"),
    Text("es_index_prefix", CONFIG_FIELD(EsIndexPrefix), B,
         "Elasticsearch index prefix, index \"<prefix>-YYYY.MM.DD\" (\"\": one per service)"),
    Text("monitor_center_url", CONFIG_FIELD(MonitorCenterUrl), B, "Monitor center URL reports go to (\"\": the built-in one)"),
    Int("shutdown_grace_seconds", CONFIG_FIELD(ShutdownGraceSeconds), B,
        "Seconds an orderly stop may take before what remains is cut off")
            .Default(10)
            .Range(0, kMax, "give the seconds an orderly stop may take (0: 10)"),
    Int("mq_max_message_bytes", CONFIG_FIELD(MqMaxMessageBytes), Q, "Largest broker message executed, in bytes")
            .Default(16 << 20, "16 MiB"),
    Text("metrics_address", CONFIG_FIELD(MetricsAddress), Q,
         "host:port of the /healthz, /readyz and /metrics listener (\"\": none)"),
    Text("token_store", CONFIG_FIELD(TokenStore), V, "Where login tokens live: memory or redis").Default("memory"),
    Text("token_key_prefix", CONFIG_FIELD(TokenKeyPrefix), V, "Key prefix of login tokens in Redis")
            .Default("velmora:token:"),
    Bool("mq_exclusive_consumer", CONFIG_FIELD(MqExclusiveConsumer), Q,
         "Consume each queue exclusively, so a second quistel waits as a standby"),
    Text("mq_queue_type", CONFIG_FIELD(MqQueueType), Q,
         "Queue type: classic, quorum (replicated across a cluster) or stream (each statement applied exactly once)")
            .Default("classic"),
    Text("mq_stream_max_age", CONFIG_FIELD(MqStreamMaxAge), Q,
         "How long a stream keeps its messages, as RabbitMQ's x-max-age: a number and one of Y M D h m s")
            .Default("7D"),
    Text("mq_stream_position_table", CONFIG_FIELD(MqStreamPositionTable), Q,
         "Admin-database table holding each stream's applied position (letters, digits and _)")
            .Default("quistel_stream_position"),
    Int("login_max_failures", CONFIG_FIELD(LoginMaxFailures), V,
        "Failed sign-ins of one account from one address before it is refused").Default(5),
    Int("login_failure_window_seconds", CONFIG_FIELD(LoginFailureWindowSeconds), V,
        "The window of those failed sign-ins, in seconds").Default(900),
    Text("tls_cert_file", CONFIG_FIELD(TlsCertFile), V, "PEM certificate chain for HTTPS (with tls_key_file; neither: HTTP)"),
    Text("tls_key_file", CONFIG_FIELD(TlsKeyFile), V, "PEM private key for HTTPS (with tls_cert_file)"),
    Text("rabbitmq_ca_file", CONFIG_FIELD(RabbitmqCaFile), Q, "PEM CA bundle for amqps:// brokers (\"\": the system's)"),
    Text("password_hash", CONFIG_FIELD(PasswordHash), V, "How new passwords are stored: md5 or argon2id")
            .Default("md5"),
    Int("password_min_length", CONFIG_FIELD(PasswordMinLength), V,
        "Shortest new password in bytes (0: any non-empty one; at most 4096)"),
    TextList("trusted_proxies", CONFIG_FIELD(TrustedProxies), V,
             "Proxies whose X-Forwarded-For names the caller: addresses or CIDR ranges"),
    Int("max_connections", CONFIG_FIELD(MaxConnections), V, "Connections open at once; past it a new one is closed at once")
            .Default(10000)
            .Range(0, 1000000, "give the connections open at once (0: 10000), at most 1000000"),
    Int("tls_handshake_timeout_seconds", CONFIG_FIELD(TlsHandshakeTimeoutSeconds), V,
        "Seconds from the accept to the end of the TLS handshake")
            .Default(10)
            .Range(0, 3600, "give the seconds a TLS handshake may take (0: 10), at most 3600"),
    Int("tls_max_handshakes", CONFIG_FIELD(TlsMaxHandshakes), V, "TLS handshakes under way at once")
            .Default(1024)
            .Range(0, 1000000, "give the TLS handshakes under way at once (0: 1024), at most 1000000"),
    Int("tls_max_handshakes_per_address", CONFIG_FIELD(TlsMaxHandshakesPerAddress), V,
        "TLS handshakes under way from one address")
            .Default(128)
            .Range(0, 1000000, "give the TLS handshakes under way from one address (0: 128), at most 1000000"),
    Int("metrics_max_connections", CONFIG_FIELD(MetricsMaxConnections), Q,
        "Connections open at once on metrics_address; idle ones close after 5 s")
            .Default(64)
            .Range(0, 100000, "give the metrics listener connections (0: 64), at most 100000"),
};

#undef DATABASE

const std::vector<Section> kSections = {
    {"", "configYaml.Root"},
    {"manager_center_config", "configYaml.ManagerCenterConf"},
    {"log_mgr", "configYaml.LogMgr"},
    {"db_config", "configYaml.DBConfig"},
    {"db_config.admin_db", "configYaml.DatabaseConfig"},
    {"db_config.user_db", "configYaml.DatabaseConfig"},
    {"db_config.pay_db", "configYaml.DatabaseConfig"},
    {"db_config.game_model", "configYaml.DatabaseConfig"},
    {"db_config.game_db", "configYaml.DatabaseConfig"},
    {"db_config.player_db", "configYaml.DatabaseConfig"},
    {"db_config.redis_config", "configYaml.RedisConfig"},
    {"monitor_config", "configYaml.MonitorConf"},
    {"function_config", "configYaml.FunctionConf"},
};

const char* typeText(Type t) {
    switch (t) {
        case Type::Bool: return "bool";
        case Type::Int: return "int";
        case Type::Text: return "text";
        case Type::IntList: return "list of int";
        case Type::TextList: return "list of text";
    }
    return "";
}

const char* serviceText(Service s) {
    switch (s) {
        case Service::None: return "none";
        case Service::Velmora: return "velmora";
        case Service::Quistel: return "quistel";
        case Service::Both: return "both";
    }
    return "";
}

std::string defaultText(const Setting& s) {
    if (!s.hasDefault) {
        switch (s.type) {
            case Type::Bool: return "false";
            case Type::Int: return "0";
            case Type::Text: return "\"\"";
            default: return "[]";
        }
    }
    if (s.type == Type::Int) return s.defaultNote ? s.defaultNote : std::to_string(s.intDefault);
    return s.textDefault;
}

std::string boundsText(const Setting& s) {
    if (!s.hasRange) return "";
    if (s.max == kMax) return std::to_string(s.min) + " and up";
    return std::to_string(s.min) + " to " + std::to_string(s.max);
}

// An absent key, 0 or "" stands for the default (the header of the documents says so).
std::string defaultCell(const Setting& s) { return defaultText(s); }

}  // namespace

const std::vector<Setting>& Settings() { return kSettings; }
const std::vector<Section>& Sections() { return kSections; }

const Setting& FindSetting(const std::string& key) {
    for (const Setting& s : kSettings)
        if (key == s.key) return s;
    throw std::out_of_range("no setting " + key);
}

int64_t IntDefault(const std::string& key) { return FindSetting(key).intDefault; }
const char* TextDefault(const std::string& key) { return FindSetting(key).textDefault; }

errorUtil::Error CheckRanges(const Root& root, Service service) {
    for (const Setting& s : kSettings) {
        if (!s.hasRange || s.service != service || s.type != Type::Int) continue;
        int64_t v = *static_cast<const int64_t*>(s.field(const_cast<Root&>(root)));
        if (v >= s.min && v <= s.max) continue;
        const bool negative = s.min == 0 && s.max == kMax;
        return errorUtil::Error::Invalid(std::string(s.key) + ": " + std::to_string(v) +
                                         (negative ? " is negative; " : " is out of range; ") + s.rangeHint);
    }
    return {};
}

std::string RenderMarkdown() {
    std::string md =
            "| key (under `root`) | type | default | service | bounds | what it does |\n"
            "|---|---|---|---|---|---|\n";
    for (const Setting& s : kSettings) {
        md += std::string("| `") + s.key + "` | " + typeText(s.type) + " | " + defaultCell(s) + " | " +
              serviceText(s.service) + " | " + boundsText(s) + " | " + s.doc + " |\n";
    }
    return md;
}

std::string RenderManSettings(Service service) {
    auto escape = [](std::string t) {
        std::string out;
        for (char c : t) {
            if (c == '\\') out += "\\e";
            else if (c == '-') out += "\\-";
            else out += c;
        }
        if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
        return out;
    };
    std::string roff;
    for (const Setting& s : kSettings) {
        if (s.service != service && s.service != Service::Both) continue;
        roff += ".TP\n.B " + escape(s.key) + "\n" + escape(std::string(typeText(s.type)) + ", default " + defaultCell(s) +
                                                          (s.hasRange ? ", " + boundsText(s) : "") + ". " + s.doc + ".") +
                "\n";
    }
    return roff;
}

}  // namespace configYaml
