#include "center/common/connection/connection.h"

#include <chrono>
#include <string>
#include <vector>

#include "center/common/configsYaml/configYaml.h"
#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/mysqlUtil/dsn.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stdLogUtil/stdLogUtil.h"

namespace connection {
namespace {

// Opened once and never freed: request tasks may still use them while exit() runs.
mysqlUtil::DB *adminDB, *userDB, *payDB, *gameModelDB, *gameDB, *gamePlayerDB;
redisUtil::RedisPool* redisDB;
mysqlUtil::DB* modelDB = nullptr;
std::vector<std::shared_ptr<const mysqlUtil::Model>> dbModelMap;  // a list, in registration order
std::vector<std::function<void(mysqlUtil::DB&)>> tableUpgrades;

}  // namespace

// Ends start-up: the message on standard error (date-time prefix), status 1.
void AbortStartup(const std::string& msg) { stdLogUtil::Fatal(msg); }

std::unique_ptr<mysqlUtil::DB> initMysql(const mysqlUtil::DBConfig* dbConfig) {
    if (!dbConfig || dbConfig->ConnectionString.empty()) return nullptr;
    std::string masked = mysqlUtil::MaskDsn(dbConfig->ConnectionString);
    logUtilPlus::DebugLog("开始连接mysql:%s", masked);
    std::unique_ptr<mysqlUtil::DB> db;
    // Only the connection string is used: MaxOpenConns and MaxIdleConns are read from the
    // file, but the pool keeps its own defaults.
    if (mysqlUtil::Error err = mysqlUtil::DB::Open(dbConfig->ConnectionString, mysqlUtil::PoolOptions{}, &db))
        AbortStartup(fmtUtil::Format("初始化数据库:%s失败，错误信息为：%s", masked, err.Text()));
    logUtilPlus::DebugLog("连接mysql:%s成功", masked);
    return db;
}

std::shared_ptr<redisUtil::RedisPool> initRedis(const redisUtil::RedisConfig& redisConfig) {
    // MaxActive and MaxIdle are not applied either: the client keeps its own pool bounds.
    redisUtil::RedisConfig options = redisConfig;
    options.MaxActive = 0;
    options.MaxIdle = 0;
    auto client = redisUtil::NewRedisPool(options);
    auto [reply, err] = client->Ping(redisUtil::Clock::now() + std::chrono::seconds(5));
    if (err)
        AbortStartup(fmtUtil::Format("ping->redis:%s失败,DB:%s，错误信息为：%s", redisConfig.ConnectionString,
                                     std::to_string(redisConfig.Database), err.Text()));
    logUtilPlus::DebugLog("ping->redis:%s成功，信息为：%s", redisConfig.ConnectionString, reply);
    return client;
}

std::vector<std::string> CheckDsns() {
    const configYaml::DbConfig& cfg = configYaml::DbConfigObj();
    std::vector<std::string> out;
    for (const mysqlUtil::DBConfig* db : {&cfg.GetAdminConfig(), &cfg.GetUserConfig(), &cfg.GetPayConfig(),
                                          &cfg.GetGameModelConfig(), &cfg.GetGameConfig(), &cfg.GetPlayerConfig()}) {
        if (db->ConnectionString.empty()) continue;
        mysqlUtil::Dsn dsn;
        if (mysqlUtil::Error err = mysqlUtil::ParseDsn(db->ConnectionString, &dsn))
            out.push_back(fmtUtil::Format("初始化数据库:%s失败，错误信息为：%s", mysqlUtil::MaskDsn(db->ConnectionString),
                                          err.Text()));
    }
    return out;
}

std::vector<Probe> CheckConnections() {
    const configYaml::DbConfig& cfg = configYaml::DbConfigObj();
    const std::pair<const char*, const mysqlUtil::DBConfig*> dbs[] = {
        {"admin_db", &cfg.GetAdminConfig()}, {"user_db", &cfg.GetUserConfig()},
        {"pay_db", &cfg.GetPayConfig()},     {"game_model", &cfg.GetGameModelConfig()},
        {"game_db", &cfg.GetGameConfig()},   {"player_db", &cfg.GetPlayerConfig()},
    };
    std::vector<Probe> out;
    for (const auto& [key, db] : dbs) {
        if (db->ConnectionString.empty()) continue;
        std::string head = std::string(key) + ": " + mysqlUtil::MaskDsn(db->ConnectionString) + ": ";
        std::unique_ptr<mysqlUtil::DB> handle;
        if (mysqlUtil::Error err = mysqlUtil::DB::Open(db->ConnectionString, mysqlUtil::PoolOptions{}, &handle))
            out.push_back({head + err.Text(), true});
        else
            out.push_back({head + "ok", false});
    }
    const redisUtil::RedisConfig& rc = cfg.GetRedisConfig();
    redisUtil::RedisConfig options = rc;
    options.MaxActive = 0;
    options.MaxIdle = 0;
    auto client = redisUtil::NewRedisPool(options);
    auto [reply, err] = client->Ping(redisUtil::Clock::now() + std::chrono::seconds(5));
    std::string head = "redis_config: " + (rc.ConnectionString.empty() ? "localhost:6379 (the default)" : rc.ConnectionString) + " DB " + std::to_string(rc.Database) + ": ";
    if (err) out.push_back({head + err.Text(), true});
    else out.push_back({head + "ok", false});
    return out;
}

void Init() {
    const configYaml::DbConfig& cfg = configYaml::DbConfigObj();
    adminDB = initMysql(&cfg.GetAdminConfig()).release();
    userDB = initMysql(&cfg.GetUserConfig()).release();
    payDB = initMysql(&cfg.GetPayConfig()).release();
    gameModelDB = initMysql(&cfg.GetGameModelConfig()).release();
    gameDB = initMysql(&cfg.GetGameConfig()).release();
    gamePlayerDB = initMysql(&cfg.GetPlayerConfig()).release();
    redisDB = (new std::shared_ptr<redisUtil::RedisPool>(initRedis(cfg.GetRedisConfig())))->get();
}

mysqlUtil::DB* AdminDB() { return adminDB; }
mysqlUtil::DB* UserDB() { return userDB; }
mysqlUtil::DB* PayDB() { return payDB; }
mysqlUtil::DB* GameModelDB() { return gameModelDB; }
mysqlUtil::DB* GameDB() { return gameDB; }
mysqlUtil::DB* GamePlayerDB() { return gamePlayerDB; }
redisUtil::RedisPool* RedisDB() { return redisDB; }

void RegisterDBModel(std::shared_ptr<const mysqlUtil::Model> model) { dbModelMap.push_back(std::move(model)); }

void RegisterTableUpgrade(std::function<void(mysqlUtil::DB&)> step) { tableUpgrades.push_back(std::move(step)); }

void SetModelDB(mysqlUtil::DB* db) { modelDB = db; }

mysqlUtil::DB* ModelDB() { return modelDB; }

void BuildDB() {
    for (const auto& model : dbModelMap) {
        if (!modelDB) {
            logUtilPlus::ErrorLog("BuildDB: 没有模型数据库，表%s未创建", model->Table().name);
            continue;
        }
        bool exists = false;
        if (mysqlUtil::HasTable(*modelDB, model->Table(), &exists) || !exists)
            (void)mysqlUtil::CreateTable(*modelDB, model->Table());
    }
    if (modelDB)
        for (const auto& step : tableUpgrades) step(*modelDB);
}

}  // namespace connection
