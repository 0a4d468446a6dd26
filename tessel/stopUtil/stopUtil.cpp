/*
 * Turns SIGTERM and SIGINT into an orderly stop. Watch waits for the first signal on its own task,
 * runs the hooks, then starts onStop on another task; a second signal ends the process at once.
 */
#include "tessel/stopUtil/stopUtil.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/taskUtil/taskUtil.h"

namespace stopUtil {
namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

std::vector<std::function<void()>>& hooks() {
    static std::vector<std::function<void()>> h;
    return h;
}

std::chrono::steady_clock::time_point g_began;

}  // namespace

// Call it before starting other threads: they inherit the mask, and a thread without it could take
// the signal with its default, fatal action.
void BlockSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The list has no lock, so add hooks before a signal can arrive.
void OnStopping(std::function<void()> hook) { hooks().push_back(std::move(hook)); }

std::string SignalName(int signo) {
    switch (signo) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        default: return "signal " + std::to_string(signo);
    }
}

void Watch(std::chrono::seconds grace, std::function<void(int)> onStop) {
    BlockSignals();
    // The second signal must be taken while onStop runs, so the stop itself runs on its own thread.
    taskUtil::Go("stopWatch", [grace, onStop = std::move(onStop)] {
        sigset_t set = stopSignals();
        int signo = 0;
        while (sigwait(&set, &signo) != 0) {
        }
        // Set before onStop starts, so LogStopped can measure from it.
        g_began = std::chrono::steady_clock::now();
        logUtilPlus::InfoLog("Stopping on %s (grace period %d s)", SignalName(signo), int64_t(grace.count()));
        // Hooks run in the order added, on the watching task; a slow one delays both onStop and
        // the response to a second signal.
        for (auto& h : hooks()) h();
        taskUtil::Go("stop", [onStop, signo] { onStop(signo); });
        for (;;) {
            if (sigwait(&set, &signo) != 0) continue;
            stdLogUtil::Println(SignalName(signo) + " again: stopping at once");
            // _exit skips destructors and atexit handlers, as the stop may still be running.
            _exit(1);
        }
    });
}

void LogStopped() {
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_began).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", took);
    logUtilPlus::InfoLog("Stopped in %s s", std::string(buf));
}

}  // namespace stopUtil
