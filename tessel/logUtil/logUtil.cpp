// Provisional facade: replaced by the real one with the file writer.
#include "tessel/logUtil/logUtil.h"

namespace logUtil {
namespace { std::vector<std::shared_ptr<ILog>> g_logs; }

std::string String(LogType t) {
    switch (t) {
        case LogType::Info: return "Info";
        case LogType::Warn: return "Warn";
        case LogType::Debug: return "Debug";
        case LogType::Error: return "Error";
        case LogType::Fatal: return "Fatal";
    }
    return "LogTypeDefault";
}
void Init() {}
void AddLog(std::shared_ptr<ILog> log) { g_logs.push_back(std::move(log)); }
const std::vector<std::shared_ptr<ILog>>& Logs() { return g_logs; }
void InfoLogArgs(std::string_view f, const Args& a) { for (auto& l : g_logs) l->InfoLog(f, a); }
void WarnLogArgs(std::string_view f, const Args& a) { for (auto& l : g_logs) l->WarnLog(f, a); }
void DebugLogArgs(std::string_view f, const Args& a) { for (auto& l : g_logs) l->DebugLog(f, a); }
void ErrorLogArgs(std::string_view f, const Args& a) { for (auto& l : g_logs) l->ErrorLog(f, a); }
void FatalLogArgs(std::string_view f, const Args& a) { for (auto& l : g_logs) l->FatalLog(f, a); }
void Log(std::string_view s, LogType lv) {
    switch (lv) {
        case LogType::Info: InfoLogArgs(s, {}); break;
        case LogType::Warn: WarnLogArgs(s, {}); break;
        case LogType::Debug: DebugLogArgs(s, {}); break;
        case LogType::Error: ErrorLogArgs(s, {}); break;
        case LogType::Fatal: FatalLogArgs(s, {}); break;
    }
}
void NormalLog(std::string_view s, LogType lv) { Log(s, lv); }
void SetLogPath(const std::string&) {}
void LogUnknownError(const anyUtil::Any& r, const std::vector<std::string>&) {
    ErrorLogArgs("通过recover捕捉到的未处理异常：" + fmtUtil::Sprint(r), {});
}
void CloseAll(bool waitFinish) { for (auto& l : g_logs) l->CloseLog(waitFinish); }
}  // namespace logUtil
