// The store connections: six MySQL databases and Redis, opened and checked once at start-up
// and kept for the life of the process; the registry of table models and their creation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessel/mysqlUtil/dbConfig.h"
#include "tessel/mysqlUtil/db.h"
#include "tessel/mysqlUtil/model.h"
#include "tessel/redisUtil/redisConfig.h"
#include "tessel/redisUtil/redisPool.h"

namespace connection {

/// Start-up: admin, user, pay, game model, game, player databases in this order, then Redis.
/// A database or Redis that cannot be reached ends the process with its message.
void Init();

// The handles; a database whose connection string is empty has none (nullptr).
mysqlUtil::DB* AdminDB();
mysqlUtil::DB* UserDB();
mysqlUtil::DB* PayDB();
mysqlUtil::DB* GameModelDB();
mysqlUtil::DB* GameDB();
mysqlUtil::DB* GamePlayerDB();
redisUtil::RedisPool* RedisDB();

/// Adds a model whose table BuildDB creates when it is missing (start-up only).
void RegisterDBModel(std::shared_ptr<const mysqlUtil::Model> model);
/// Adds a step that BuildDB runs on the model handle after the creations, for a change of an
/// existing table (a column added); the step logs its own failures (start-up only).
void RegisterTableUpgrade(std::function<void(mysqlUtil::DB&)> step);
/// The handle on which BuildDB works.
void SetModelDB(mysqlUtil::DB* db);
mysqlUtil::DB* ModelDB();
/// Creates the missing tables of the registered models, in registration order. Existing
/// tables are left as they are; a failed creation is not reported.
void BuildDB();

/// --check-config: the data-source names that can never be opened (malformed, an unknown tls
/// value), as start-up's abort would name them; in Init's order.
std::vector<std::string> CheckDsns();

/// --check-config --connect: opens each database that has a connection string and pings Redis,
/// as Init does but without ending the process. One line each, "<key>: <address>: ok" or
/// "<key>: <address>: <error>" with passwords masked; failed tells which.
struct Probe {
    std::string line;
    bool failed = false;
};
std::vector<Probe> CheckConnections();

/// Ends start-up: the message on standard error with a date-time prefix, exit status 1.
[[noreturn]] void AbortStartup(const std::string& msg);

// One step of Init each, exposed for tests. initMysql returns null for an empty string and
// ends the process when the database cannot be opened; initRedis ends it when the ping fails.
std::unique_ptr<mysqlUtil::DB> initMysql(const mysqlUtil::DBConfig* dbConfig);
std::shared_ptr<redisUtil::RedisPool> initRedis(const redisUtil::RedisConfig& redisConfig);

}  // namespace connection
