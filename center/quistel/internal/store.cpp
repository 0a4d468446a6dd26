#include "center/quistel/internal/store.h"

#include <memory>
#include <stdexcept>

#include "center/common/connection/connection.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/mysqlUtil/pipeline.h"
#include "tessel/stringUtil/forLog.h"

namespace internal {

mysqlUtil::Error ExecOnAdmin(const std::string& sql, std::unique_ptr<mysqlUtil::Pipeline>& pipeline,
                             const mysqlUtil::Pipeline::Upcoming& upcoming) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) throw std::runtime_error("admin database is not configured");
    // The statements already waiting on the queue go to the server while this one runs, on
    // the same connection, so they still run one after another in order.
    if (!pipeline || &pipeline->Handle() != db) {
        pipeline.reset();
        pipeline = std::make_unique<mysqlUtil::Pipeline>(*db, [](const std::string& firstWords, const std::string& what) {
            logUtilPlus::WarnLog("Statement \"%s\" changed its session (%s): the connection was reset",
                                 stringUtil::ForLog(firstWords), what);
        });
    }
    return pipeline->Exec(sql, upcoming);
}

void UseAdminAsModelDB() { connection::SetModelDB(connection::AdminDB()); }

void BuildTables() { connection::BuildDB(); }

}  // namespace internal
