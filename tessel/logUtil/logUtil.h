// The log facade: level type, sink interface and the process-wide sink list, and the
// sink-only path (fileOnly). A line for the console and Elasticsearch as well goes through
// logUtilPlus, the log front.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/anyUtil/any.h"
#include "tessel/errorUtil/error.h"
#include "tessel/fmtUtil/fmtUtil.h"

namespace logUtil {

using Args = fmtUtil::Args;

enum class LogType : int { Info = 0, Warn = 1, Debug = 2, Error = 3, Fatal = 4 };

/// "Info", "Warn", "Debug", "Error", "Fatal", or "LogTypeDefault".
std::string String(LogType t);

/// A log sink. With a non-empty args list the sink fills format's placeholders;
/// with an empty list format is the finished message.
class ILog {
public:
    virtual ~ILog() = default;
    virtual void CloseLog(bool waitFinish) = 0;
    virtual void DebugLog(std::string_view format, const Args& args) = 0;
    virtual void ErrorLog(std::string_view format, const Args& args) = 0;
    virtual void FatalLog(std::string_view format, const Args& args) = 0;
    virtual void InfoLog(std::string_view format, const Args& args) = 0;
    virtual void WarnLog(std::string_view format, const Args& args) = 0;
};

/// Start-up: creates the default file writer (root "Log") and registers it as the only sink.
void Init();
/// Start-up only: appends a sink.
void AddLog(std::shared_ptr<ILog> log);
/// The registered sinks, in order.
const std::vector<std::shared_ptr<ILog>>& Logs();

/// The sink-only path: a line reaches the registered sinks (in the services, the file writer)
/// and nothing else: no console copy and no Elasticsearch hand-off, whatever the debug switch
/// says. Callers outside the log packages write the path out: logUtil::fileOnly::ErrorLog(...).
inline namespace fileOnly {

void InfoLogArgs(std::string_view format, const Args& args);
void WarnLogArgs(std::string_view format, const Args& args);
void DebugLogArgs(std::string_view format, const Args& args);
void ErrorLogArgs(std::string_view format, const Args& args);
void FatalLogArgs(std::string_view format, const Args& args);

template <class... A> void InfoLog(std::string_view f, A&&... a) { InfoLogArgs(f, Args{anyUtil::Any(std::forward<A>(a))...}); }
template <class... A> void WarnLog(std::string_view f, A&&... a) { WarnLogArgs(f, Args{anyUtil::Any(std::forward<A>(a))...}); }
template <class... A> void DebugLog(std::string_view f, A&&... a) { DebugLogArgs(f, Args{anyUtil::Any(std::forward<A>(a))...}); }
template <class... A> void ErrorLog(std::string_view f, A&&... a) { ErrorLogArgs(f, Args{anyUtil::Any(std::forward<A>(a))...}); }
template <class... A> void FatalLog(std::string_view f, A&&... a) { FatalLogArgs(f, Args{anyUtil::Any(std::forward<A>(a))...}); }

/// Finished text to every sink at level lv (0..4); other levels reach no sink.
void Log(std::string_view logInfo, LogType lv);
void NormalLog(std::string_view logInfo, LogType level);

/// Reports a caught fault with its calling frames to every sink's ErrorLog.
void LogUnknownError(const anyUtil::Any& r, const std::vector<std::string>& args = {});

}  // namespace fileOnly

/// Directory of the default file writer and its level writers.
void SetLogPath(const std::string& path);

/// Start-up: creates the log directory (with its parents) and a probe file in it, then removes
/// the probe. Refused, saying why, when log files could not be written there.
errorUtil::Error CheckLogPath(const std::string& path);


/// Start-up: fn runs at the start of every CloseAll, before the sinks close (a log front writes
/// what it still holds).
void BeforeClose(void (*fn)());

/// Closes every sink (waitFinish: first let accepted lines reach their files, at most
/// about 3 s). Also runs when the process ends through exit(), so start-up aborts keep their lines.
void CloseAll(bool waitFinish = true);

}  // namespace logUtil
