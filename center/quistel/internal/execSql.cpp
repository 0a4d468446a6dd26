#include "center/quistel/internal/execSql.h"

#include "center/quistel/internal/store.h"
#include "center/quistel/internal/sqlErrList.h"
#include "tessel/logUtilPlus/logUtilPlus.h"

namespace internal {

std::optional<std::string> ExecSql(const std::string& sql) {
    try {
        logUtilPlus::InfoLog("执行sql:%s", sql);
        if (auto err = ExecOnAdmin(sql)) {
            logUtilPlus::ErrorLog("ExecSql error:%s", *err);
        }
    } catch (...) {
        // The statement is kept for the journal: it was not refused, it was never run.
        logUtilPlus::ErrorLog("mq远程执行sql异常，对应sql：%s", sql);
        AddSqlErr(sql);
    }
    return std::nullopt;
}

}  // namespace internal
