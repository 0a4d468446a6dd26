// The runtime profiler's pages under /debug/pprof/.
#pragma once

namespace httpUtil { class ServeMux; }

namespace webServer {

/// Mounts the profiler pages. Outside debug mode they are subject to address admission like
/// the API (profiles expose the program's internals).
void MountProfiler(httpUtil::ServeMux& mux);

}  // namespace webServer
