// quistel's entry module: the last start-up step and the wait that keeps the process up.
#pragma once

namespace quistel {

/// Start-up: sets the wait counter to 1.
void Init();

/// Model handle, table creation, one consumer task per queue; then waits for the orderly stop,
/// closes the logs and exits 0.
[[noreturn]] void Run();

/// Orderly stop (on the stop watcher's thread): consumers cancelled, the running and sent-ahead
/// statements finished and acknowledged, the journal synced, the broker connection closed; then
/// lowers the wait counter, and Run ends the process. Past shutdown_grace_seconds, what is
/// unacknowledged goes back to the broker.
void Stop(int signo);

}  // namespace quistel
