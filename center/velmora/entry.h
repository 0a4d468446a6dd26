// velmora's entry module: the admin handle as the model handle, the tables, the HTTP server
// task, and the wait on it.
#pragma once

namespace velmora {

/// The start-up abort when admin_db has no connection string.
inline constexpr const char* kNoAdminDb =
        "初始化数据库:admin_db的connection_string为空，velmora需要管理员数据库，无法启动";

/// Start-up, last module: the wait counter is set to 1.
void Init();

/// After every module's start-up: builds the tables, starts the HTTP server as a task, and from
/// the moment it listens stops in order on SIGTERM or SIGINT: the server's stop within the grace
/// period (shutdown_grace_seconds), "Stopped in <x> s", the logs closed with every queued entry
/// written, exit status 0. Never returns.
[[noreturn]] void Run();

}  // namespace velmora
