#include "center/quistel/internal/execSql.h"

#include "center/common/configsYaml/configYaml.h"
#include "center/common/metrics/quistel.h"
#include "center/quistel/internal/sqlErrList.h"
#include "center/quistel/internal/store.h"
#include "center/quistel/internal/streamApply.h"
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
void Journal(rabbitmq::Message& m) { AddSqlErr(m.Body(), m.HoldAck()); }

// The statement's fate is unknown (the server is out of reach, or the run failed): the
// journal keeps it.
void Faulted(metrics::StatementTimer& timer, rabbitmq::Message& m) {
    timer.Faulted();
    logUtilPlus::ErrorLog("mq远程执行sql异常，对应sql：%s", stringUtil::ForLog(m.Body()));
    Journal(m);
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
template <class Run>
mysqlUtil::Error ExecWaitingForDescriptors(Run run) {
    auto wait = std::chrono::milliseconds(20);
    for (;;) {
        mysqlUtil::Error err = run();
        if (!OutOfDescriptors(err)) return err;
        logUtilPlus::WarnLog("No descriptor left to connect to the admin database (%s); the statement waits and is tried again",
                             stringUtil::ForLog(err.Text()));
        if (taskUtil::CanWaitFd()) taskUtil::WaitFd(-1, 0, int(wait.count()));
        else std::this_thread::sleep_for(wait);
        wait = std::min(wait * 2, std::chrono::milliseconds(1000));
    }
}

// A classic or quorum queue's consumer task: its statements go through its own pipeline, so
// those already waiting on the queue go to the server while one runs.
class StatementHandler : public rabbitmq::QueueHandler {
public:
    errorUtil::Error Handle(rabbitmq::Message& m) override { return ExecSql(m, pipeline_); }

private:
    std::unique_ptr<mysqlUtil::Pipeline> pipeline_;
};

}  // namespace

errorUtil::Error ExecSql(rabbitmq::Message& m, std::unique_ptr<mysqlUtil::Pipeline>& pipeline) {
    metrics::StatementTimer timer(m.Queue());  // counted by queue and outcome, and timed
    const std::string& sql = m.Body();
    if (TooLarge(m)) {
        timer.Faulted();
        Journal(m);
        return {};
    }
    mysqlUtil::Error err;
    try {
        logUtilPlus::InfoLog("执行sql:%s", stringUtil::ForLog(sql));
        err = ExecWaitingForDescriptors([&] {
            return ExecOnAdmin(sql, pipeline, [&m](size_t i, size_t maxBytes) { return m.Upcoming(i, maxBytes); });
        });
    } catch (...) {
        Faulted(timer, m);
        return {};
    }
    if (err.IsFault()) {
        // The fault line names only the statement; without this one the reason is lost.
        logUtilPlus::ErrorLog("ExecSql fault:%s", stringUtil::ForLog(err.Text()));
        Faulted(timer, m);
    } else if (err) {
        timer.Refused();
        logUtilPlus::ErrorLog("ExecSql error:%s", stringUtil::ForLog(err.Text()));
    }
    return {};
}

errorUtil::Error ExecSql(const std::string& sql) {
    rabbitmq::Message m(sql, std::string());
    std::unique_ptr<mysqlUtil::Pipeline> pipeline;
    return ExecSql(m, pipeline);
}

bool TooLarge(const rabbitmq::Message& m) {
    // Too large to run: kept in the journal, so nothing is lost, and never logged whole.
    const int64_t limit = configYaml::MqMaxMessageBytes();
    if (limit <= 0 || static_cast<int64_t>(m.Body().size()) <= limit) return false;
    logUtilPlus::ErrorLog("Message too large, not executed, written to the journal: queue %s, %d bytes (mq_max_message_bytes %d)",
                          m.Queue(), static_cast<int64_t>(m.Body().size()), limit);
    return true;
}

std::unique_ptr<rabbitmq::QueueHandler> NewQueueHandler(const std::string& queue) {
    if (configYaml::MqQueueType() == "stream") return NewStreamHandler(queue);
    return std::make_unique<StatementHandler>();
}

}  // namespace internal
