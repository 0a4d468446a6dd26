#include "center/common/utils/utils.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "tessel/logUtilPlus/logUtilPlus.h"

namespace utils {
namespace {

std::atomic<bool> g_symbolise{false};

std::string FaultText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown fault";
    }
}

std::string StackText() {
    boost::stacktrace::stacktrace st;
    if (g_symbolise.load(std::memory_order_relaxed)) return boost::stacktrace::to_string(st);
    // No addr2line: frame addresses only, which a developer can resolve offline.
    std::ostringstream os;
    for (size_t i = 0; i < st.size(); ++i) os << i << "# " << st[i].address() << "\n";
    return os.str();
}

}  // namespace

void Init() {
    // The trace names frames through addr2line; without it a fault would pay for a failed spawn per frame.
    g_symbolise = access("/usr/bin/addr2line", X_OK) == 0;
}

void LogReqErrorRecover(const httpUtil::Request&) {
    std::exception_ptr e = std::current_exception();
    if (!e) return;
    // The request itself is not written: its body may hold a password.
    logUtilPlus::ErrorLog("RequestInfo:%s .err msg:%s  stack:%s", "", FaultText(e), StackText());
}

}  // namespace utils
