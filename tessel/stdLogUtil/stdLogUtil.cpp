/*
 * Writes log lines to standard error and plain lines to standard output, and ends the process on a
 * fatal error. Fatal logs its message first, then runs the registered hooks, then exits.
 */
#include "tessel/stdLogUtil/stdLogUtil.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace stdLogUtil {

namespace {
// Added at start-up, before any task could call Fatal.
void (*beforeFatal[kMaxBeforeFatal])() = {};
int beforeFatalCount = 0;
}  // namespace

void AddBeforeFatal(void (*hook)()) {
    // Hooks beyond kMaxBeforeFatal are ignored.
    if (beforeFatalCount < kMaxBeforeFatal) beforeFatal[beforeFatalCount++] = hook;
}

void Println(std::string_view msg) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt{};
    localtime_r(&ts.tv_sec, &lt);
    char prefix[32];
    // tm counts years from 1900 and months from 0; the result is 20 characters, such as
    // "2031/04/05 06:07:08 ".
    int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", lt.tm_year + 1900,
                          lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    std::string line;
    line.reserve(size_t(n) + msg.size() + 1);
    line.append(prefix, size_t(n));
    line.append(msg);
    if (msg.empty() || msg.back() != '\n') line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        // Interrupted before anything was written: try again. A partial write instead moves p on
        // and sends the rest.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // nowhere else to report it
        p += w;
        left -= size_t(w);
    }
}

void Stdout(std::string_view line) {
    // Held across all the unlocked calls, so another thread's output cannot fall between text and
    // line end.
    flockfile(stdout);
    fwrite_unlocked(line.data(), 1, line.size(), stdout);
    fputc_unlocked('\n', stdout);
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

void Fatal(std::string_view msg) {
    Println(msg);
    // _Exit skips atexit handlers, so the queued log lines are written here.
    for (int i = 0; i < beforeFatalCount; ++i) beforeFatal[i]();
    // _Exit need not flush stdio buffers.
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace stdLogUtil
