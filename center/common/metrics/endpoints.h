// The operator's pages: /healthz (the process serves), /readyz (its dependencies answer) and
// /metrics (the Prometheus exposition of the process's registry).
#pragma once

#include <functional>
#include <memory>

namespace httpUtil { class Request; class ServeMux; }

namespace metrics {

class ReadinessProbe;

/// Whether a caller may see the pages; a refused one gets 403 and nothing else.
using Admission = std::function<bool(const httpUtil::Request&)>;

/// Mounts the three pages on mux. admit empty: every caller.
void MountEndpoints(httpUtil::ServeMux& mux, std::shared_ptr<ReadinessProbe> probe, Admission admit);

}  // namespace metrics
