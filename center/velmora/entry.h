// velmora's entry module: the admin handle as the model handle, the tables, the HTTP server
// task, and the wait on it.
#pragma once

namespace velmora {

/// Start-up, last module: the wait counter is set to 1.
void Init();

/// After every module's start-up: builds the tables, starts the HTTP server as a task and
/// returns only when that task has ended.
void Run();

}  // namespace velmora
