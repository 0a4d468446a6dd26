#include "center/common/metrics/common.h"

#include <utility>

#include "center/common/connection/connection.h"
#include "tessel/promUtil/logEntries.h"
#include "tessel/promUtil/process.h"

#ifndef VELMORA_QUISTEL_VERSION
#define VELMORA_QUISTEL_VERSION "unknown"
#endif
#ifndef VELMORA_QUISTEL_BUILD_TYPE
#define VELMORA_QUISTEL_BUILD_TYPE "unknown"
#endif

namespace metrics {
namespace {

constexpr const char* kLevels[promUtil::kLogLevels] = {"info", "warn", "debug", "error", "fatal"};

void WriteLogEntries(promUtil::Writer& w, const std::string& service) {
    std::string written = service + "_log_entries_written_total";
    std::string dropped = service + "_log_entries_dropped_total";
    w.Family(written, "Log entries written to their file, by level.", promUtil::Type::Counter);
    for (int l = 0; l < promUtil::kLogLevels; ++l)
        w.Sample(written, {{"level", kLevels[l]}}, promUtil::LogEntriesWrittenCount(l));
    w.Family(dropped, "Log entries lost by the file writer (no file, failed write, writer fault), by level.",
             promUtil::Type::Counter);
    for (int l = 0; l < promUtil::kLogLevels; ++l)
        w.Sample(dropped, {{"level", kLevels[l]}}, promUtil::LogEntriesDroppedCount(l));
}

void WritePools(promUtil::Writer& w, const std::string& service) {
    const std::pair<const char*, mysqlUtil::DB*> handles[] = {
            {"admin", connection::AdminDB()},     {"user", connection::UserDB()}, {"pay", connection::PayDB()},
            {"game_model", connection::GameModelDB()}, {"game", connection::GameDB()},
            {"player", connection::GamePlayerDB()}};
    std::vector<std::pair<const char*, mysqlUtil::PoolStats>> stats;
    for (const auto& [name, db] : handles)
        if (db) stats.emplace_back(name, db->Stats());
    std::string open = service + "_mysql_pool_open_connections";
    std::string inUse = service + "_mysql_pool_in_use_connections";
    std::string waits = service + "_mysql_pool_waits_total";
    w.Family(open, "MySQL connections open in the pool, by database.", promUtil::Type::Gauge);
    for (const auto& [name, s] : stats) w.Sample(open, {{"db", name}}, double(s.open));
    w.Family(inUse, "MySQL connections of the pool in use, by database.", promUtil::Type::Gauge);
    for (const auto& [name, s] : stats) w.Sample(inUse, {{"db", name}}, double(s.open - s.idle));
    w.Family(waits, "Times a caller waited for a free MySQL connection, by database.", promUtil::Type::Counter);
    for (const auto& [name, s] : stats) w.Sample(waits, {{"db", name}}, uint64_t(s.waits));
}

}  // namespace

errorUtil::Error PingAdminDB() {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return errorUtil::Error::Invalid("admin_db is not configured");
    // Asks whether the database itself is still there: a pooled connection answers a bare
    // "SELECT 1" even after its database was dropped.
    mysqlUtil::Rows rows;
    if (mysqlUtil::Error err = db->Query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
                                         {anyUtil::Any(db->Config().dbName)}, &rows, 1))
        return err;
    const anyUtil::Any* n = rows.rows.empty() || rows.rows[0].empty() ? nullptr : &rows.rows[0][0];
    if (!n || !((n->IsSigned() && n->AsInt() == 1) || (n->IsUnsigned() && n->AsUint() == 1)))
        return errorUtil::Error::NotFound("database " + db->Config().dbName + " does not exist");
    return {};
}

promUtil::Registry& Registry() {
    static promUtil::Registry* r = new promUtil::Registry;  // outlives every thread that scrapes
    return *r;
}

const char* Version() { return VELMORA_QUISTEL_VERSION; }

namespace {
promUtil::Gauge* g_ready = nullptr;  // set once by InitCommon
}  // namespace

void SetReady(bool ready) {
    if (g_ready) g_ready->Set(ready ? 1 : 0);
}

void InitCommon(const std::string& service) {
    Registry()
            .AddGaugeFamily(service + "_build_info", "Build of the running program; the value is always 1.",
                            {"version", "build_type"})
            .Get({VELMORA_QUISTEL_VERSION, VELMORA_QUISTEL_BUILD_TYPE})
            .Set(1);
    g_ready = &Registry().AddGauge(service + "_ready",
                                   "1 when every readiness check passed at this scrape (as /readyz answers), else 0.");
    Registry().AddCollector([service](promUtil::Writer& w) {
        WriteLogEntries(w, service);
        WritePools(w, service);
        promUtil::WriteProcessMetrics(w);
    });
}

}  // namespace metrics
