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

}  // namespace

void PrintLog(std::string_view format, const Args& args) { debugUtil::Println({anyUtil::Any(build(format, args))}); }

void StdLog(std::string_view format, const Args& args) { stdLogUtil::Println(build(format, args)); }

void PrintAndWriteLog(LogType logType, std::string_view format, const Args& args) {
    // Formatting is pure, so the message is built once and used by every step.
    const std::string message = build(format, args);
    const bool debug = debugUtil::IsDebug();
    if (debug) debugUtil::Println({anyUtil::Any(message)});
    logUtil::NormalLog(message, logType);
    esLogUtil::NormalLog(message, logType);
    if (debug && toStdErr(logType)) stdLogUtil::Println(message);
}

void InfoLogArgs(std::string_view format, const Args& args) {
    if (enableInfoLog) PrintAndWriteLog(LogType::Info, format, args);
}
void DebugLogArgs(std::string_view format, const Args& args) {
    if (enableDebugLog) PrintAndWriteLog(LogType::Debug, format, args);
}
void ErrorLogArgs(std::string_view format, const Args& args) { PrintAndWriteLog(LogType::Error, format, args); }

}  // namespace logUtilPlus
