#include "center/quistel/internal/execSql.h"

#include "center/common/configsYaml/configYaml.h"
#include "center/common/metrics/quistel.h"
#include "center/common/rabbitmq/rabbitmq.h"
#include "center/quistel/internal/store.h"
#include "center/quistel/internal/sqlErrList.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stringUtil/forLog.h"

namespace internal {
namespace {

// The statement is kept for the journal: it was not refused, it was never run. Its message
// is acknowledged once the record is on disk.
void Journal(const std::string& sql) { AddSqlErr(sql, rabbitmq::HoldAck()); }

}  // namespace

std::optional<std::string> ExecSql(const std::string& sql) {
    metrics::StatementTimer timer;  // counted by queue and outcome, and timed
    // Too large to run: kept in the journal, so nothing is lost, and never logged whole.
    const int64_t limit = configYaml::MqMaxMessageBytes();
    if (limit > 0 && static_cast<int64_t>(sql.size()) > limit) {
        logUtilPlus::ErrorLog("Message too large, not executed, written to the journal: queue %s, %d bytes (mq_max_message_bytes %d)",
                              rabbitmq::CurrentQueue(), static_cast<int64_t>(sql.size()), limit);
        timer.Faulted();
        Journal(sql);
        return std::nullopt;
    }
    try {
        logUtilPlus::InfoLog("执行sql:%s", stringUtil::ForLog(sql));
        if (auto err = ExecOnAdmin(sql)) {
            timer.Refused();
            logUtilPlus::ErrorLog("ExecSql error:%s", stringUtil::ForLog(*err));
        }
    } catch (const DatabaseFault& e) {
        timer.Faulted();
        // The fault line names only the statement; without this one the reason is lost.
        logUtilPlus::ErrorLog("ExecSql fault:%s", stringUtil::ForLog(e.what()));
        logUtilPlus::ErrorLog("mq远程执行sql异常，对应sql：%s", stringUtil::ForLog(sql));
        Journal(sql);
    } catch (...) {
        timer.Faulted();
        logUtilPlus::ErrorLog("mq远程执行sql异常，对应sql：%s", stringUtil::ForLog(sql));
        Journal(sql);
    }
    return std::nullopt;
}

}  // namespace internal
