#include "center/common/utils/utils.h"

#include <backtrace.h>

#include <exception>
#include <string>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include "tessel/logUtilPlus/logUtilPlus.h"

namespace utils {
namespace {

// Symbolisation through libbacktrace: the program's debug information is read once, on the
// first fault, instead of spawning a helper process per frame.
backtrace_state* g_state = nullptr;

void IgnoreError(void*, const char*, int) {}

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

void AppendFrame(FrameText& t, uintptr_t pc, const char* function, const char* file, int line) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%lx", static_cast<unsigned long>(pc));
    t.out += std::to_string(t.index++) + "# ";
    t.out += function ? boost::core::demangle(function) : std::string(addr);
    if (file) t.out += std::string(" at ") + file + ":" + std::to_string(line);
    t.out += "\n";
}

std::string StackText() {
    boost::stacktrace::stacktrace st;
    FrameText t;
    for (const auto& f : st) {
        auto pc = reinterpret_cast<uintptr_t>(f.address());
        if (!g_state) {
            AppendFrame(t, pc, nullptr, nullptr, 0);
            continue;
        }
        bool any = false;
        struct Ctx { FrameText* t; bool* any; } ctx{&t, &any};
        backtrace_pcinfo(
            g_state, pc,
            [](void* data, uintptr_t pc, const char* file, int line, const char* fn) -> int {
                auto* c = static_cast<Ctx*>(data);
                if (!fn && !file) return 0;
                *c->any = true;
                AppendFrame(*c->t, pc, fn, file, line);
                return 0;
            },
            IgnoreError, &ctx);
        if (any) continue;
        // No line information: the symbol table may still name the function.
        const char* name = nullptr;
        backtrace_syminfo(
            g_state, pc,
            [](void* data, uintptr_t, const char* sym, uintptr_t, uintptr_t) { *static_cast<const char**>(data) = sym; },
            IgnoreError, &name);
        AppendFrame(t, pc, name, nullptr, 0);
    }
    return t.out;
}

}  // namespace

void Init() { g_state = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr); }

void LogReqErrorRecover(const httpUtil::Request&) {
    std::exception_ptr e = std::current_exception();
    if (!e) return;
    // The request itself is not written: its body may hold a password.
    logUtilPlus::ErrorLog("RequestInfo:%s .err msg:%s  stack:%s", "", FaultText(e), StackText());
}

}  // namespace utils
