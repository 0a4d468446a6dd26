// Boost.Stacktrace gives the return addresses; addr2line turns them into file and line.
// The addresses are made relative to their module first, as position-independent programs need.
#include "tessel/logUtil/callerFrames.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <filesystem>
#include <map>

extern char** environ;

namespace logUtil {
namespace {

// Runs addr2line on module for the addresses; one "file:line" answer per address.
std::vector<std::string> addr2line(const std::string& module, const std::vector<uintptr_t>& addrs) {
    std::vector<std::string> args = {"/usr/bin/addr2line", "-e", module};
    for (auto a : addrs) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(a));
        args.emplace_back(hex);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text.append(buf, size_t(n));
        int status;
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// "file:line" or "file:line (discriminator 2)"; "??:0" and "??:?" are unknown.
bool parsePos(std::string s, SourcePos& pos) {
    size_t paren = s.find(" (");
    if (paren != std::string::npos) s.resize(paren);
    size_t colon = s.find_last_of(':');
    if (colon == std::string::npos || colon == 0) return false;
    pos.file = s.substr(0, colon);
    // Build trees name sources as build/../dir/file.cpp: show the plain path.
    if (!pos.file.empty() && pos.file[0] == '/') pos.file = std::filesystem::path(pos.file).lexically_normal().string();
    try {
        pos.line = std::stoul(s.substr(colon + 1));
    } catch (...) {
        return false;
    }
    return pos.file != "??" && pos.line > 0;
}

struct Frame {
    std::string module;
    uintptr_t addr = 0;  // relative to the module when it is position independent
};

bool locate(const void* ret, Frame& f) {
    Dl_info info{};
    // The return address points after the call; one byte back is inside the call.
    auto pc = reinterpret_cast<uintptr_t>(ret) - 1;
    if (!dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fbase) return false;
    auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    const auto* ehdr = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
    f.addr = ehdr->e_type == ET_DYN ? pc - base : pc;
    Dl_info self{};
    dladdr(reinterpret_cast<void*>(&CallerPositions), &self);
    if (self.dli_fbase == info.dli_fbase || !info.dli_fname || !*info.dli_fname) {
        // The program itself: its path as the kernel knows it (addr2line is another process).
        std::error_code ec;
        f.module = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec) return false;
    } else {
        f.module = info.dli_fname;
    }
    return true;
}

}  // namespace

__attribute__((noinline)) std::vector<SourcePos> CallerPositions(size_t count) {
    // Frame 0 of the trace is this function, 1 its caller; the report starts above that.
    boost::stacktrace::stacktrace st(2, count);
    std::vector<Frame> frames;
    for (const auto& fr : st) {
        Frame f;
        if (!locate(fr.address(), f)) break;
        frames.push_back(f);
    }
    // One addr2line run per module.
    std::map<std::string, std::vector<size_t>> byModule;
    for (size_t i = 0; i < frames.size(); ++i) byModule[frames[i].module].push_back(i);
    std::vector<SourcePos> positions(frames.size());
    std::vector<bool> known(frames.size(), false);
    for (const auto& [module, idx] : byModule) {
        std::vector<uintptr_t> addrs;
        for (size_t i : idx) addrs.push_back(frames[i].addr);
        auto lines = addr2line(module, addrs);
        for (size_t k = 0; k < idx.size() && k < lines.size(); ++k) known[idx[k]] = parsePos(lines[k], positions[idx[k]]);
    }
    std::vector<SourcePos> out;
    for (size_t i = 0; i < frames.size() && known[i]; ++i) out.push_back(positions[i]);
    return out;
}

}  // namespace logUtil
