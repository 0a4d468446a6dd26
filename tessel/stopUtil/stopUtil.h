// The orderly stop of a service: SIGTERM or SIGINT starts it, a second one ends the process at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace stopUtil {

/// First thing in main, before any thread exists: blocks SIGTERM and SIGINT in this thread and so
/// in every thread started later, so that only Watch's thread ever takes them.
void BlockSignals();

/// Starts the thread that waits for SIGTERM or SIGINT. On the first one it logs
/// "Stopping on <signal> (grace period <n> s)" at info level and runs onStop(signal) on that thread;
/// onStop does the service's stop and may end the process. Any later signal prints
/// "<signal> again: stopping at once" on standard error and ends the process with status 1.
void Watch(std::chrono::seconds grace, std::function<void(int signo)> onStop);

/// Hooks run when the stop begins, before onStop (e.g. telling the service manager); start-up only.
void OnStopping(std::function<void()> hook);

/// The info line that ends an orderly stop: "Stopped in <x.y> s".
void LogStopped();

/// "SIGTERM", "SIGINT", or "signal <n>".
std::string SignalName(int signo);

}  // namespace stopUtil
