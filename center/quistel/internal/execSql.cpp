#include "center/quistel/internal/execSql.h"

#include "center/common/configsYaml/configYaml.h"
#include "center/common/metrics/quistel.h"
#include "center/common/rabbitmq/rabbitmq.h"
#include "center/quistel/internal/store.h"
#include "center/quistel/internal/sqlErrList.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stringUtil/forLog.h"
#include "tessel/taskUtil/fdLoop.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace internal {
namespace {

// The statement is kept for the journal: it was not refused, it was never run. Its message
// is acknowledged once the record is on disk.
void Journal(const std::string& sql) { AddSqlErr(sql, rabbitmq::HoldAck()); }

// The statement's fate is unknown (the server is out of reach, or the run failed): the
// journal keeps it.
void Faulted(metrics::StatementTimer& timer, const std::string& sql) {
    timer.Faulted();
    logUtilPlus::ErrorLog("mq远程执行sql异常，对应sql：%s", stringUtil::ForLog(sql));
    Journal(sql);
}

// The connection could not even be made for want of descriptors in this process (EMFILE,
// ENFILE): the database is not at fault and the statement did not run.
bool OutOfDescriptors(const mysqlUtil::Error& e) {
    if (e.Code() != 2001 /* CR_SOCKET_CREATE_ERROR */ && e.Code() != 2004 /* CR_IPSOCK_ERROR */) return false;
    std::string text = e.Text();
    return text.find("(24)") != std::string::npos || text.find("(23)") != std::string::npos;
}

// Runs sql, waiting while descriptors run out as a lost connection is waited for: the statement
// is tried again (parking its fiber), not journaled.
mysqlUtil::Error ExecWaitingForDescriptors(const std::string& sql) {
    auto wait = std::chrono::milliseconds(20);
    for (;;) {
        mysqlUtil::Error err = ExecOnAdmin(sql);
        if (!OutOfDescriptors(err)) return err;
        logUtilPlus::WarnLog("No descriptor left to connect to the admin database (%s); the statement waits and is tried again",
                             stringUtil::ForLog(err.Text()));
        if (taskUtil::CanWaitFd()) taskUtil::WaitFd(-1, 0, int(wait.count()));
        else std::this_thread::sleep_for(wait);
        wait = std::min(wait * 2, std::chrono::milliseconds(1000));
    }
}

}  // namespace

errorUtil::Error ExecSql(const std::string& sql) {
    metrics::StatementTimer timer;  // counted by queue and outcome, and timed
    // Too large to run: kept in the journal, so nothing is lost, and never logged whole.
    const int64_t limit = configYaml::MqMaxMessageBytes();
    if (limit > 0 && static_cast<int64_t>(sql.size()) > limit) {
        logUtilPlus::ErrorLog("Message too large, not executed, written to the journal: queue %s, %d bytes (mq_max_message_bytes %d)",
                              rabbitmq::CurrentQueue(), static_cast<int64_t>(sql.size()), limit);
        timer.Faulted();
        Journal(sql);
        return {};
    }
    mysqlUtil::Error err;
    try {
        logUtilPlus::InfoLog("执行sql:%s", stringUtil::ForLog(sql));
        err = ExecWaitingForDescriptors(sql);
    } catch (...) {
        Faulted(timer, sql);
        return {};
    }
    if (err.IsFault()) {
        // The fault line names only the statement; without this one the reason is lost.
        logUtilPlus::ErrorLog("ExecSql fault:%s", stringUtil::ForLog(err.Text()));
        Faulted(timer, sql);
    } else if (err) {
        timer.Refused();
        logUtilPlus::ErrorLog("ExecSql error:%s", stringUtil::ForLog(err.Text()));
    }
    return {};
}

}  // namespace internal
