// libbacktrace reads the debug information in this process: no helper process per lookup, and
// shared libraries are found through the loader's list of loaded objects.
#include "tessel/stackUtil/stackUtil.h"

#include <backtrace.h>
#include <dlfcn.h>

#include <filesystem>

namespace stackUtil {
namespace {

void ignoreError(void*, const char*, int) {}

struct State {
    backtrace_state* bt;
    const void* ownBase;  // load address of the module holding this code
};

const State& state() {
    // A threaded state: lookups from several threads at once are safe, and the debug
    // information, read at the first one, is kept for the life of the process.
    static const State s = [] {
        Dl_info self{};
        dladdr(reinterpret_cast<void*>(&Init), &self);
        return State{backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr), self.dli_fbase};
    }();
    return s;
}

bool inOwnModule(uintptr_t pc) {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_fbase == state().ownBase;
}

// This program's line tables may name sources relative to the directory the compiler ran in
// ("../tessel/x.cpp", as ccache's base_dir rewrites them): under Ninja, the build directory.
// Other modules were built elsewhere, so their relative names cannot be placed and stay as they are.
std::string sourcePath(const std::string& file, bool own) {
    std::filesystem::path p(file);
    if (p.is_relative()) {
        if (!own) return file;
        p = std::filesystem::path(STACKUTIL_BUILD_DIR) / p;
    }
    return p.lexically_normal().string();
}

}  // namespace

void Init() { state(); }

std::vector<Frame> Frames(uintptr_t pc) {
    std::vector<Frame> frames;
    backtrace_pcinfo(
        state().bt, pc,
        [](void* data, uintptr_t, const char* file, int line, const char* fn) -> int {
            if (!fn && !file) return 0;  // libbacktrace's "nothing known"
            static_cast<std::vector<Frame>*>(data)->push_back({fn ? fn : "", file ? file : "", line});
            return 0;
        },
        ignoreError, &frames);
    int own = -1;  // looked up once, and only when a name is relative
    for (auto& f : frames) {
        if (f.file.empty()) continue;
        if (own < 0 && std::filesystem::path(f.file).is_relative()) own = inOwnModule(pc);
        f.file = sourcePath(f.file, own == 1);
    }
    return frames;
}

std::string Symbol(uintptr_t pc) {
    const char* name = nullptr;
    backtrace_syminfo(
        state().bt, pc,
        [](void* data, uintptr_t, const char* sym, uintptr_t, uintptr_t) { *static_cast<const char**>(data) = sym; },
        ignoreError, &name);
    return name ? name : "";
}

}  // namespace stackUtil
