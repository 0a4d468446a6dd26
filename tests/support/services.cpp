#include "tests/support/services.h"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace support {

namespace {

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// YAML double-quoted scalar.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

MysqlConfig MysqlEnv() {
    return {env("MYSQL_HOST", "127.0.0.1"), std::stoi(env("MYSQL_PORT", "13306")), env("MYSQL_USER", "velmora"),
            env("MYSQL_PASSWORD", "velmora_pw"), env("MYSQL_DATABASE", "velmora")};
}

std::string MysqlDsn(const MysqlConfig& c, std::string_view database) {
    return c.user + ":" + c.password + "@tcp(" + c.host + ":" + std::to_string(c.port) + ")/" + std::string(database) +
           "?charset=utf8mb4&parseTime=true&loc=Local&timeout=5s";
}

std::string RedisAddr() { return env("REDIS_ADDR", "127.0.0.1:16379"); }
std::string AmqpUrl() { return env("AMQP_URL", "amqp://guest:guest@127.0.0.1:5672/"); }
std::string RabbitmqCtl() { return "rabbitmqctl -n " + env("RABBIT_NODE", "rabbit@localhost"); }
int AmqpPort() { return std::stoi(env("AMQP_PORT", "5672")); }

SqlResult Sql(std::string_view statement, std::string_view database) {
    SqlResult r;
    const MysqlConfig c = MysqlEnv();
    MYSQL* m = mysql_init(nullptr);
    if (!m) {
        r.error = "mysql_init failed";
        return r;
    }
    unsigned timeout = 5;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const std::string db(database);
    if (!mysql_real_connect(m, c.host.c_str(), c.user.c_str(), c.password.c_str(), db.empty() ? nullptr : db.c_str(),
                            static_cast<unsigned>(c.port), nullptr, 0) ||
        mysql_real_query(m, statement.data(), statement.size()) != 0) {
        r.error = mysql_error(m);
        mysql_close(m);
        return r;
    }
    if (MYSQL_RES* res = mysql_store_result(m)) {
        const unsigned n = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            const unsigned long* len = mysql_fetch_lengths(res);
            SqlRow out;
            for (unsigned i = 0; i < n; ++i)
                out.push_back(row[i] ? std::optional<std::string>(std::string(row[i], len[i])) : std::nullopt);
            r.rows.push_back(std::move(out));
        }
        mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
        r.error = mysql_error(m);
    } else {
        r.affected = mysql_affected_rows(m);
    }
    mysql_close(m);
    return r;
}

ScratchDatabase::ScratchDatabase(std::string_view tag) {
    static std::atomic<int> seq{0};
    name_ = "e2e_" + std::string(tag) + "_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    support::Sql("DROP DATABASE IF EXISTS `" + name_ + "`");
    SqlResult r = support::Sql("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
    if (!r.Ok()) throw std::runtime_error("cannot create database " + name_ + ": " + r.error);
}

ScratchDatabase::~ScratchDatabase() { support::Sql("DROP DATABASE IF EXISTS `" + name_ + "`"); }

std::string ConfigYaml(const ConfigOptions& o) {
    const std::string other = o.otherDsn.empty() ? o.adminDsn : o.otherDsn;
    auto db = [](const char* key, const std::string& dsn) {
        return std::string("    ") + key + ":\n      max_open_conns: 10\n      max_idle_conns: 2\n" +
               "      connection_string: " + quoted(dsn) + "\n";
    };
    std::string nums;
    for (int n : o.dbNum) nums += (nums.empty() ? "" : ", ") + std::to_string(n);
    std::string y = "root:\n";
    y += std::string("  debug: ") + (o.debug ? "true" : "false") + "\n";
    y += "  web_server_address: " + quoted(o.webServerAddress) + "\n";
    y += "  rabbitmq_address: " + quoted(o.rabbitmqAddress) + "\n";
    y += "  mq_queue_name: " + quoted(o.queueName) + "\n";
    y += "  db_config:\n    db_num: [" + nums + "]\n";
    y += db("admin_db", o.adminDsn) + db("user_db", other) + db("pay_db", other) + db("game_model", other) +
         db("game_db", other) + db("player_db", other);
    y += "    redis_config:\n      connection_string: " + quoted(o.redisAddr) +
         "\n      password: \"\"\n      database: 0\n      max_active: 10\n      max_idle: 2\n"
         "      idle_timeout: 300\n      dial_connect_timeout: 5\n";
    y += o.extraRootKeys;
    return y;
}

}  // namespace support
