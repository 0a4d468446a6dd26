// The log front: console copy while debugging, every sink, the Elasticsearch hand-off.
#pragma once

#include <string_view>

#include "tessel/logUtil/logUtil.h"

namespace logUtilPlus {

using logUtil::Args;
using logUtil::LogType;

void PrintAndWriteLog(LogType logType, std::string_view format, const Args& args);
void InfoLogArgs(std::string_view format, const Args& args);
void DebugLogArgs(std::string_view format, const Args& args);
void ErrorLogArgs(std::string_view format, const Args& args);
/// The coloured console copy.
void PrintLog(std::string_view format, const Args& args);
/// The standard-error copy with the date-time prefix.
void StdLog(std::string_view format, const Args& args);

template <class... A> void InfoLog(std::string_view f, A&&... a) { InfoLogArgs(f, Args{anyUtil::Any(std::forward<A>(a))...}); }
template <class... A> void DebugLog(std::string_view f, A&&... a) { DebugLogArgs(f, Args{anyUtil::Any(std::forward<A>(a))...}); }
template <class... A> void ErrorLog(std::string_view f, A&&... a) { ErrorLogArgs(f, Args{anyUtil::Any(std::forward<A>(a))...}); }
template <class... A> void WarnLog(std::string_view f, A&&... a) {
    PrintAndWriteLog(LogType::Warn, f, Args{anyUtil::Any(std::forward<A>(a))...});
}

}  // namespace logUtilPlus
