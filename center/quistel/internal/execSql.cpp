#include "center/quistel/internal/execSql.h"

#include "center/common/metrics/quistel.h"
#include "center/quistel/internal/store.h"
#include "center/quistel/internal/sqlErrList.h"
#include "tessel/logUtilPlus/logUtilPlus.h"

namespace internal {
namespace {

// The statement is kept for the journal: it was not refused, it was never run.
void Journal(const std::string& sql) {
    logUtilPlus::ErrorLog("mq远程执行sql异常，对应sql：%s", sql);
    AddSqlErr(sql);
}

}  // namespace

std::optional<std::string> ExecSql(const std::string& sql) {
    metrics::StatementTimer timer;  // counted by queue and outcome, and timed
    try {
        logUtilPlus::InfoLog("执行sql:%s", sql);
        if (auto err = ExecOnAdmin(sql)) {
            timer.Refused();
            logUtilPlus::ErrorLog("ExecSql error:%s", *err);
        }
    } catch (const DatabaseFault& e) {
        timer.Faulted();
        // The fault line names only the statement; without this one the reason is lost.
        logUtilPlus::ErrorLog("ExecSql fault:%s", e.what());
        Journal(sql);
    } catch (...) {
        timer.Faulted();
        Journal(sql);
    }
    return std::nullopt;
}

}  // namespace internal
