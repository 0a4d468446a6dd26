#include "tessel/logUtilPlus/logUtilPlus.h"

#include "tessel/debugUtil/debugUtil.h"
#include "tessel/esLogUtil/esLogUtil.h"
#include "tessel/stdLogUtil/stdLogUtil.h"

namespace logUtilPlus {
namespace {

const bool enableInfoLog = true;
const bool enableDebugLog = true;

// The finished message: the format filled from args, or the format itself when there are none.
std::string build(std::string_view format, const Args& args) {
    return args.empty() ? std::string(format) : fmtUtil::Sprintf(format, args);
}

bool toStdErr(LogType t) { return t == LogType::Warn || t == LogType::Error || t == LogType::Fatal; }

// Message buffer of the task, reused by log calls; a log call made from inside a sink
// (depth > 0) builds its own.
thread_local std::string messageBuffer;
thread_local int depth = 0;

void printAndWrite(LogType logType, std::string_view message) {
    const bool debug = debugUtil::IsDebug();
    if (debug) debugUtil::Println({anyUtil::Any(message)});
    logUtil::NormalLog(message, logType);
    esLogUtil::NormalLog(message, logType);
    if (debug && toStdErr(logType)) stdLogUtil::Println(message);
}


}  // namespace

void PrintLog(std::string_view format, const Args& args) { debugUtil::Println({anyUtil::Any(build(format, args))}); }

void StdLog(std::string_view format, const Args& args) { stdLogUtil::Println(build(format, args)); }

void PrintAndWriteLog(LogType logType, std::string_view format, const Args& args) {
    PrintAndWriteLogN(logType, format, args.data(), args.size());
}

void PrintAndWriteLogN(LogType logType, std::string_view format, const anyUtil::Any* args, size_t n) {
    // Formatting is pure, so the message is built once and used by every step.
    if (n == 0) {
        printAndWrite(logType, format);
        return;
    }
    if (depth > 0) {
        std::string own;
        fmtUtil::AppendSprintfN(own, format, args, n);
        printAndWrite(logType, own);
        return;
    }
    ++depth;
    messageBuffer.clear();
    fmtUtil::AppendSprintfN(messageBuffer, format, args, n);
    try {
        printAndWrite(logType, messageBuffer);
    } catch (...) {
        --depth;
        throw;
    }
    --depth;
}

void LogN(LogType logType, std::string_view format, const anyUtil::Any* args, size_t n) {
    if (logType == LogType::Info && !enableInfoLog) return;
    if (logType == LogType::Debug && !enableDebugLog) return;
    PrintAndWriteLogN(logType, format, args, n);
}

void InfoLogArgs(std::string_view format, const Args& args) {
    if (enableInfoLog) PrintAndWriteLog(LogType::Info, format, args);
}
void DebugLogArgs(std::string_view format, const Args& args) {
    if (enableDebugLog) PrintAndWriteLog(LogType::Debug, format, args);
}
void ErrorLogArgs(std::string_view format, const Args& args) { PrintAndWriteLog(LogType::Error, format, args); }

}  // namespace logUtilPlus
