// Provisional: replaced by the real console printer.
#include "tessel/debugUtil/debugUtil.h"

#include <atomic>
#include <cstdio>

#include "tessel/fmtUtil/fmtUtil.h"

namespace debugUtil {
namespace { std::atomic<bool> g_debug{false}; }
void Init() {}
void SetDebug(bool on) { g_debug = on; }
bool IsDebug() { return g_debug; }
void Println(const std::vector<anyUtil::Any>& values) {
    if (!g_debug) return;
    std::string line;
    for (size_t i = 0; i < values.size(); ++i) line += (i ? " " : "") + fmtUtil::Sprint(values[i]);
    std::printf("%s\n", line.c_str());
}
}  // namespace debugUtil
