// Logger: the sink that keeps the logs on local disk, one file per level and hour under
// <root>/<year>/<month>, and packs the previous day's files into a .tar.gz once a day.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tessel/logUtil/impl-localfile/fileLog.h"
#include "tessel/logUtil/logUtil.h"

namespace localfile {

class Logger final : public logUtil::ILog, public std::enable_shared_from_this<Logger> {
public:
    explicit Logger(Clock clock);

    void CloseLog(bool waitFinish) override;
    void DebugLog(std::string_view format, const logUtil::Args& args) override;
    void ErrorLog(std::string_view format, const logUtil::Args& args) override;
    void FatalLog(std::string_view format, const logUtil::Args& args) override;
    void InfoLog(std::string_view format, const logUtil::Args& args) override;
    void WarnLog(std::string_view format, const logUtil::Args& args) override;

    /// Root directory of the logs for this writer and its level writers ("Log" when made).
    void SetLogPath(const std::string& path);

    /// Composes the entry for logInfo in the caller's task and queues it to lv's writer.
    void log(std::string_view logInfo, levelType lv);

    /// Waits until every accepted entry has been handled by its writer; false on timeout.
    bool WaitWritten(std::chrono::milliseconds timeout);

    /// The level writer of lv (tests).
    fileLog& Writer(levelType lv) { return *loggerMap_[size_t(lv)]; }

private:
    void leveled(std::string_view format, const logUtil::Args& args, levelType lv);
    void checkCompress(int64_t today);
    bool preCompress(int64_t today);
    void closeLogFile();
    void doCompress();
    std::string root();

    std::mutex pathMu_;
    std::string logPath_ = "Log";
    std::array<std::shared_ptr<fileLog>, kLevelCount> loggerMap_;
    // Unix seconds of the local midnight of the day whose change was handled last.
    std::atomic<int64_t> preCompressDate_{0};
    std::mutex compressLock_;
    Clock clock_;
};

/// A Logger with root "Log" and its five writer tasks running; clock defaults to the system clock.
std::shared_ptr<Logger> NewLogger(Clock clock = nullptr);

}  // namespace localfile
