// The store tests' database of their own on the local MariaDB (scripts/services.sh env), and
// data-source names with a chosen password or parameters.
#pragma once

#include <string>

#include "tests/support/services.h"

namespace storeTest {

inline const char* kDatabase = "velmora_e2e_store";

/// Data-source name for db on the local server (password as given unless overridden).
inline std::string Dsn(const std::string& db, const std::string& password = support::MysqlEnv().password,
                       const std::string& params = "charset=utf8mb4&parseTime=True&loc=Local") {
    const support::MysqlConfig c = support::MysqlEnv();
    return c.user + ":" + password + "@tcp(" + c.host + ":" + std::to_string(c.port) + ")/" + db +
           (params.empty() ? "" : "?" + params);
}

}  // namespace storeTest
