/*
 * Keeps the process-wide sink list and hands each line to the sinks in registration order, on the
 * calling thread. Init registers the file writer and ties closing to process end, and AddLog
 * appends further sinks. The sinks stay in the list after CloseAll, so an explicit CloseAll
 * followed by exit() reaches each CloseLog twice. CheckLogPath stands apart and touches no sink.
 */
#include "tessel/logUtil/logUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tessel/logUtil/callerFrames.h"
#include "tessel/logUtil/impl-localfile/logger.h"
#include "tessel/stdLogUtil/stdLogUtil.h"

namespace logUtil {
namespace {

// logs: written only at start-up, read without a lock afterwards.
std::vector<std::shared_ptr<ILog>> logs;
// The default file writer, kept so SetLogPath can reach it.
std::shared_ptr<localfile::Logger> fileLog;
// One slot: a later BeforeClose replaces the earlier function. Atomic because logUtilPlus sets it
// from whichever thread first folds a line, possibly while another thread closes.
std::atomic<void (*)()> beforeClose{nullptr};

// A process that ends through exit() or a start-up abort (stdLogUtil::Fatal) keeps its last lines.
void closeAtExit() { CloseAll(true); }

}  // namespace

std::string String(LogType t) {
    switch (t) {
        case LogType::Info: return "Info";
        case LogType::Warn: return "Warn";
        case LogType::Debug: return "Debug";
        case LogType::Error: return "Error";
        case LogType::Fatal: return "Fatal";
    }
    // Reached by values cast from outside 0..4, such as LogType(7).
    return "LogTypeDefault";
}

void Init() {
    fileLog = localfile::NewLogger();
    logs.push_back(fileLog);
    // When Init runs from main, logs already exists, so exit() calls this handler before
    // destroying the list.
    std::atexit(closeAtExit);
    stdLogUtil::AddBeforeFatal(closeAtExit);
}

// The pointer must not be null, since each log call dereferences it. Appending can move the
// vector's storage under a running loop, hence start-up only.
void AddLog(std::shared_ptr<ILog> log) { logs.push_back(std::move(log)); }
const std::vector<std::shared_ptr<ILog>>& Logs() { return logs; }

inline namespace fileOnly {

void InfoLogArgs(std::string_view f, const Args& a) { for (auto& l : logs) l->InfoLog(f, a); }
void WarnLogArgs(std::string_view f, const Args& a) { for (auto& l : logs) l->WarnLog(f, a); }
void DebugLogArgs(std::string_view f, const Args& a) { for (auto& l : logs) l->DebugLog(f, a); }
void ErrorLogArgs(std::string_view f, const Args& a) { for (auto& l : logs) l->ErrorLog(f, a); }
void FatalLogArgs(std::string_view f, const Args& a) { for (auto& l : logs) l->FatalLog(f, a); }

void Log(std::string_view logInfo, LogType lv) {
    // The empty list marks the text as finished, so a "%d" inside it stays as it is.
    static const Args none;
    switch (lv) {
        case LogType::Info: InfoLogArgs(logInfo, none); break;
        case LogType::Warn: WarnLogArgs(logInfo, none); break;
        case LogType::Debug: DebugLogArgs(logInfo, none); break;
        case LogType::Error: ErrorLogArgs(logInfo, none); break;
        case LogType::Fatal: FatalLogArgs(logInfo, none); break;
    }
}

void NormalLog(std::string_view logInfo, LogType level) { Log(logInfo, level); }

}  // namespace fileOnly

void SetLogPath(const std::string& path) {
    // Before Init there is no writer, and the path is dropped rather than remembered.
    if (fileLog) fileLog->SetLogPath(path);
}

errorUtil::Error CheckLogPath(const std::string& path) {
    using errorUtil::Error;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Error::Refused("cannot create the log directory " + path + ": " + ec.message());
    // is_directory also returns false when its own query fails, so that case is refused too.
    if (!std::filesystem::is_directory(path, ec)) return Error::Refused("the log directory " + path + " is not a directory");
    // The process id keeps two processes checking one directory from removing each other's probe.
    std::string probe = path + "/.write-check-" + std::to_string(::getpid());
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::Refused("cannot write in the log directory " + path + ": " + std::strerror(errno));
    bool wrote = ::write(fd, "\n", 1) == 1;
    // Saved at once, because close and unlink may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!wrote) return Error::Refused("cannot write in the log directory " + path + ": " + std::strerror(err));
    return {};
}

inline namespace fileOnly {

// noinline keeps this function a stack frame of its own, so that skip = 1 stays its direct caller.
__attribute__((noinline)) void LogUnknownError(const anyUtil::Any& r, const std::vector<std::string>& args) {
    std::string text = fmtUtil::Sprintf("通过recover捕捉到的未处理异常：%v", {r}) + " \n";
    if (!args.empty()) {
        text += "附加信息：";
        for (size_t i = 0; i < args.size(); ++i) {
            if (i > 0) text += '-';
            text += args[i];
        }
        text += '\n';
    }
    auto frames = CallerPositions(10);
    for (size_t i = 0; i < frames.size(); ++i)
        text += fmtUtil::Format("skip = %d, file = %s, line = %d", int(i + 1), frames[i].file, frames[i].line) + " \n\n";
    // Passed without args, so a percent sign in the fault text is not read as a placeholder.
    ErrorLogArgs(text, {});
}

}  // namespace fileOnly

void BeforeClose(void (*fn)()) { beforeClose = fn; }

void CloseAll(bool waitFinish) {
    // Runs while the sinks are still open, since the function may log through them. The pointer is
    // loaded once, so the one tested is the one called.
    if (auto fn = beforeClose.load()) fn();
    for (auto& l : logs) l->CloseLog(waitFinish);
}

}  // namespace logUtil
