// Boost.Stacktrace gives the return addresses; stackUtil turns them into file and line.
#include "tessel/logUtil/callerFrames.h"

#include <boost/stacktrace/stacktrace.hpp>

#include "tessel/stackUtil/stackUtil.h"

namespace logUtil {

__attribute__((noinline)) std::vector<SourcePos> CallerPositions(size_t count) {
    // Frame 0 of the trace is this function, 1 its caller; the report starts above that.
    boost::stacktrace::stacktrace st(2, count);
    std::vector<SourcePos> out;
    for (const auto& fr : st) {
        // The return address points after the call; one byte back is inside the call.
        auto pc = reinterpret_cast<uintptr_t>(fr.address()) - 1;
        // The innermost inlined function's position is the line the address is on.
        auto frames = stackUtil::Frames(pc);
        if (frames.empty() || frames[0].file.empty() || frames[0].line <= 0) break;
        out.push_back({frames[0].file, size_t(frames[0].line)});
    }
    return out;
}

}  // namespace logUtil
