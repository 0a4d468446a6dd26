#include "center/common/utils/utils.h"

#include <cstdio>
#include <exception>
#include <string>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stackUtil/stackUtil.h"

namespace utils {
namespace {

std::string FaultText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown fault";
    }
}

struct FrameText {
    std::string out;
    size_t index = 0;
};

void AppendFrame(FrameText& t, uintptr_t pc, const std::string& function, const std::string& file, int line) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%lx", static_cast<unsigned long>(pc));
    t.out += std::to_string(t.index++) + "# ";
    t.out += function.empty() ? std::string(addr) : boost::core::demangle(function.c_str());
    if (!file.empty()) t.out += " at " + file + ":" + std::to_string(line);
    t.out += "\n";
}

std::string StackText() {
    boost::stacktrace::stacktrace st;
    FrameText t;
    for (const auto& f : st) {
        auto pc = reinterpret_cast<uintptr_t>(f.address());
        auto frames = stackUtil::Frames(pc);
        for (const auto& fr : frames) AppendFrame(t, pc, fr.function, fr.file, fr.line);
        // No line information: the symbol table may still name the function.
        if (frames.empty()) AppendFrame(t, pc, stackUtil::Symbol(pc), "", 0);
    }
    return t.out;
}

}  // namespace

void Init() { stackUtil::Init(); }

void LogReqErrorRecover(const httpUtil::Request&) {
    std::exception_ptr e = std::current_exception();
    if (!e) return;
    // The request itself is not written: its body may hold a password.
    logUtilPlus::ErrorLog("RequestInfo:%s .err msg:%s  stack:%s", "", FaultText(e), StackText());
}

}  // namespace utils
