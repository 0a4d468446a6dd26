// The connection record of one MySQL database, as the configuration derives it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace mysqlUtil {

struct DBConfig {
    std::string ConnectionString;  // data-source name; empty: the database is not used
    int64_t MaxOpenConns = 0;
    int64_t MaxIdleConns = 0;
};

inline DBConfig NewDBConfig(std::string connectionString, int64_t maxOpenConns, int64_t maxIdleConns) {
    return DBConfig{std::move(connectionString), maxOpenConns, maxIdleConns};
}

}  // namespace mysqlUtil
