/*
 * Formats messages in the caller's task and hands them to one fileLog per level, so a slow level
 * does not hold up the others. The leveled methods meet in log, which stamps the entry, runs the
 * day-change check and queues it. Closing, path changes and waiting are passed on to each writer.
 */
#include "tessel/logUtil/impl-localfile/logger.h"

#include <latch>

#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/taskUtil/taskUtil.h"

namespace localfile {

std::shared_ptr<Logger> NewLogger(Clock clock) {
    if (!clock) clock = [] { return std::chrono::system_clock::now(); };
    return std::make_shared<Logger>(std::move(clock));
}

Logger::Logger(Clock clock) : clock_(std::move(clock)) {
    // The array index is the numeric level, which log and Writer rely on.
    for (int i = 0; i < kLevelCount; ++i) loggerMap_[size_t(i)] = fileLog::newLog(logPath_, levelType(i), clock_);
}

void Logger::leveled(std::string_view format, const logUtil::Args& args, levelType lv) {
    // Without arguments the format is the message itself, so "100%d done" is logged unchanged.
    if (args.empty()) {
        log(format, lv);
        return;
    }
    // One builder per task, reused: composing a message allocates only when it outgrows it.
    thread_local std::string builder;
    builder.clear();
    fmtUtil::AppendSprintf(builder, format, args);
    log(builder, lv);
}

void Logger::InfoLog(std::string_view f, const logUtil::Args& a) { leveled(f, a, levelType::Info); }
void Logger::WarnLog(std::string_view f, const logUtil::Args& a) { leveled(f, a, levelType::Warn); }
void Logger::DebugLog(std::string_view f, const logUtil::Args& a) { leveled(f, a, levelType::Debug); }
void Logger::ErrorLog(std::string_view f, const logUtil::Args& a) { leveled(f, a, levelType::Error); }
void Logger::FatalLog(std::string_view f, const logUtil::Args& a) { leveled(f, a, levelType::Fatal); }

void Logger::log(std::string_view logInfo, levelType lv) {
    int i = static_cast<int>(lv);
    // A level outside the table is dropped silently.
    if (i < 0 || i >= kLevelCount) return;
    // The head carries the time of the call; the writer picks the file later by its own reading of
    // the clock.
    EntryHead h = HeadFor(clock_());
    checkCompress(h.dayStart);
    loggerMap_[size_t(i)]->Push(h.head, logInfo);
}

void Logger::CloseLog(bool waitFinish) {
    // The writers close in parallel, so their waits of up to 3 s overlap instead of adding up. The
    // tasks refer to the local latch, so this method must not return before done.wait().
    std::latch done(kLevelCount);
    for (auto& w : loggerMap_) {
        taskUtil::Go("log close", [w, waitFinish, &done] {
            w->Close(waitFinish);
            done.count_down();
        });
    }
    done.wait();
}

void Logger::SetLogPath(const std::string& path) {
    {
        std::lock_guard lk(pathMu_);
        logPath_ = path;
    }
    for (auto& w : loggerMap_) w->SetLogPath(path);
}

std::string Logger::root() {
    std::lock_guard lk(pathMu_);
    return logPath_;
}

bool Logger::WaitWritten(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& w : loggerMap_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // All writers share one deadline: if the first uses 2 s of 5 s, the next gets 3 s. With no
        // time left, 0 still lets an idle writer succeed.
        if (!w->WaitWritten(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
}

}  // namespace localfile
