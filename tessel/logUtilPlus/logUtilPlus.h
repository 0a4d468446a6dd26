// The log front: console copy while debugging, every sink, the Elasticsearch hand-off.
// A line meant for the sinks alone goes through logUtil::fileOnly instead.
#pragma once

#include <string_view>

#include "tessel/logUtil/logUtil.h"

namespace logUtilPlus {

using logUtil::Args;
using logUtil::LogType;

void PrintAndWriteLog(LogType logType, std::string_view format, const Args& args);
void PrintAndWriteLogN(LogType logType, std::string_view format, const anyUtil::Any* args, size_t n);
void InfoLogArgs(std::string_view format, const Args& args);
void DebugLogArgs(std::string_view format, const Args& args);
void ErrorLogArgs(std::string_view format, const Args& args);
/// The coloured console copy.
void PrintLog(std::string_view format, const Args& args);
/// The standard-error copy with the date-time prefix.
void StdLog(std::string_view format, const Args& args);

/// PrintAndWriteLog over n values at args; the level switches of InfoLog/DebugLog applied.
void LogN(LogType logType, std::string_view format, const anyUtil::Any* args, size_t n);

namespace detail {
// The arguments live on the caller's stack: a log call allocates no argument list.
template <class... A>
void logValues(LogType t, std::string_view f, A&&... a) {
    if constexpr (sizeof...(A) == 0) {
        LogN(t, f, nullptr, 0);
    } else {
        const anyUtil::Any values[] = {anyUtil::Any(std::forward<A>(a))...};
        LogN(t, f, values, sizeof...(A));
    }
}
}  // namespace detail

template <class... A> void InfoLog(std::string_view f, A&&... a) { detail::logValues(LogType::Info, f, std::forward<A>(a)...); }
template <class... A> void DebugLog(std::string_view f, A&&... a) { detail::logValues(LogType::Debug, f, std::forward<A>(a)...); }
template <class... A> void ErrorLog(std::string_view f, A&&... a) { detail::logValues(LogType::Error, f, std::forward<A>(a)...); }
/// Warn has no switch of its own: the same as PrintAndWriteLog at level 1.
template <class... A> void WarnLog(std::string_view f, A&&... a) { detail::logValues(LogType::Warn, f, std::forward<A>(a)...); }

}  // namespace logUtilPlus
