// Where the store tests find the local MariaDB and Redis (scripts/services.sh env), and the
// database of their own that they work in.
#pragma once

#include <cstdlib>
#include <string>

namespace storeTest {

inline std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

inline std::string MysqlHost() { return Env("MYSQL_HOST", "127.0.0.1"); }
inline std::string MysqlPort() { return Env("MYSQL_PORT", "13306"); }
inline std::string MysqlUser() { return Env("MYSQL_USER", "velmora"); }
inline std::string MysqlPassword() { return Env("MYSQL_PASSWORD", "velmora_pw"); }
inline std::string RedisAddr() { return Env("REDIS_ADDR", "127.0.0.1:16379"); }

inline const char* kDatabase = "velmora_e2e_store";

/// Data-source name for db on the local server (password as given unless overridden).
inline std::string Dsn(const std::string& db, const std::string& password = MysqlPassword(),
                       const std::string& params = "charset=utf8mb4&parseTime=True&loc=Local") {
    return MysqlUser() + ":" + password + "@tcp(" + MysqlHost() + ":" + MysqlPort() + ")/" + db +
           (params.empty() ? "" : "?" + params);
}

}  // namespace storeTest
