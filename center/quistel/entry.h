// quistel's entry module: the last start-up step and the wait that keeps the process up.
#pragma once

namespace quistel {

/// Start-up: sets the wait counter to 1.
void Init();

/// Model handle, table creation, one consumer task per queue; then waits forever.
[[noreturn]] void Run();

}  // namespace quistel
