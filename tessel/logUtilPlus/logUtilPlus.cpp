// Provisional front: replaced by the real one.
#include "tessel/logUtilPlus/logUtilPlus.h"

#include <cstdio>

#include "tessel/debugUtil/debugUtil.h"
#include "tessel/esLogUtil/esLogUtil.h"

namespace logUtilPlus {

static std::string Build(std::string_view f, const Args& a) {
    return a.empty() ? std::string(f) : fmtUtil::Sprintf(f, a);
}
void PrintLog(std::string_view f, const Args& a) { debugUtil::Println({anyUtil::Any(Build(f, a))}); }
void StdLog(std::string_view f, const Args& a) { std::fprintf(stderr, "%s\n", Build(f, a).c_str()); }
void PrintAndWriteLog(LogType t, std::string_view f, const Args& a) {
    if (debugUtil::IsDebug()) PrintLog(f, a);
    auto msg = Build(f, a);
    logUtil::NormalLog(msg, t);
    esLogUtil::NormalLog(msg, t);
}
void InfoLogArgs(std::string_view f, const Args& a) { PrintAndWriteLog(LogType::Info, f, a); }
void DebugLogArgs(std::string_view f, const Args& a) { PrintAndWriteLog(LogType::Debug, f, a); }
void ErrorLogArgs(std::string_view f, const Args& a) { PrintAndWriteLog(LogType::Error, f, a); }

}  // namespace logUtilPlus
