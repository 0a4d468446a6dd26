// The local servers of scripts/services.sh as the end-to-end tests see them: settings from
// the environment (same defaults as the script), SQL on the side, and a config.yaml builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct MysqlConfig {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string database;
};

// MYSQL_HOST, MYSQL_PORT, MYSQL_USER, MYSQL_PASSWORD, MYSQL_DATABASE.
MysqlConfig MysqlEnv();
// user:pass@tcp(host:port)/db?charset=utf8mb4&parseTime=true&loc=Local&timeout=5s
std::string MysqlDsn(const MysqlConfig& c, std::string_view database);
inline std::string MysqlDsn(const MysqlConfig& c) { return MysqlDsn(c, c.database); }
// REDIS_ADDR (host:port) and AMQP_URL.
std::string RedisAddr();
std::string AmqpUrl();
/// "rabbitmqctl -n <node>" for the test broker (RABBIT_NODE, default rabbit@localhost).
std::string RabbitmqCtl();
/// The test broker's AMQP port (AMQP_PORT, default 5672).
int AmqpPort();

using SqlRow = std::vector<std::optional<std::string>>;  // nullopt for NULL
struct SqlResult {
    std::string error;  // empty on success
    std::vector<SqlRow> rows;
    uint64_t affected = 0;
    bool Ok() const { return error.empty(); }
};
// Runs one statement on the local server (database may be empty) as the service user.
SqlResult Sql(std::string_view statement, std::string_view database = {});

// A database of the test's own, dropped on destruction; the name carries the process id so
// test runs sharing the server do not meet.
class ScratchDatabase {
public:
    explicit ScratchDatabase(std::string_view tag);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;
    const std::string& Name() const { return name_; }
    std::string Dsn() const { return MysqlDsn(MysqlEnv(), name_); }
    SqlResult Sql(std::string_view statement) const { return support::Sql(statement, name_); }

private:
    std::string name_;
};

// The settings a test usually varies; everything else in config.yaml gets a working value.
struct ConfigOptions {
    std::string adminDsn{};         // required: db_config.admin_db.connection_string
    std::string otherDsn{};         // the five other databases; empty: the admin DSN
    std::string webServerAddress{}; // e.g. "127.0.0.1:<FreePort()>"
    bool debug = true;
    std::string redisAddr = RedisAddr();
    std::string rabbitmqAddress = AmqpUrl();
    std::string queueName = "sql";
    std::vector<int> dbNum{1};
    std::string extraRootKeys{};  // more YAML lines under root, each indented by two spaces
};
std::string ConfigYaml(const ConfigOptions& o);

}  // namespace support
