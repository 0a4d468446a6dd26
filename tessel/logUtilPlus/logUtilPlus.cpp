#include "tessel/logUtilPlus/logUtilPlus.h"

#include "tessel/debugUtil/debugUtil.h"
#include "tessel/esLogUtil/esLogUtil.h"
#include "tessel/logUtil/repeatFolder.h"
#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/stringUtil/forLog.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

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

void emit(LogType logType, std::string_view message) {
    const bool debug = debugUtil::IsDebug();
    if (debug) debugUtil::Println({anyUtil::Any(message)});
    logUtil::NormalLog(message, logType);
    esLogUtil::NormalLog(message, logType);
    if (debug && toStdErr(logType)) stdLogUtil::Println(message);
}

// Identical lines of one level within a second are written once; the count of the rest follows
// when the second is over (or at an orderly stop), so a flood of one cause (a client repeating a
// bad call) costs one line a second and the operator still sees how many there were.
logUtil::RepeatFolder& folder() {
    static auto* f = new logUtil::RepeatFolder(std::chrono::seconds(1));  // never destroyed: logged at exit
    return *f;
}

std::string countLine(std::string_view line, uint64_t folded) {
    // The line itself went out when its second began; this names it, cut short.
    constexpr size_t kNamed = 160;
    size_t keep = std::min(kNamed, line.size());
    while (keep > 0 && keep < line.size() && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
    std::string named(line.substr(0, keep));
    if (named.size() < line.size()) named += "…";
    return "(" + std::to_string(folded) + " identical lines folded) " + named;
}

void writeDue(bool everything) {
    for (auto& p : folder().TakeDue(logUtil::RepeatFolder::Clock::now(), everything)) {
        if (p.line.empty()) continue;
        emit(LogType(p.line[0] - '0'), countLine(std::string_view(p.line).substr(1), p.folded));
    }
}

void startCounting() {
    static std::once_flag once;
    std::call_once(once, [] {
        logUtil::BeforeClose([] { writeDue(true); });
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                writeDue(false);
            }
        }).detach();
    });
}

void printAndWrite(LogType logType, std::string_view message) {
    std::string valid;
    if (!stringUtil::IsValidUtf8(message)) {
        valid = stringUtil::ValidUtf8(message);
        message = valid;
    }
    thread_local std::string key;
    key.assign(1, char('0' + int(logType)));
    key.append(message);
    auto folded = folder().Pass(key);
    if (!folded) {
        startCounting();
        return;
    }
    if (*folded > 0) emit(logType, countLine(message, *folded));
    emit(logType, message);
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
