// The standard process_* metrics, read from /proc and getrlimit at each scrape.
#pragma once

#include "tessel/promUtil/exposition.h"

namespace promUtil {

/// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
/// process_open_fds, process_max_fds, process_start_time_seconds. A value that cannot be read
/// is left out with its family.
void WriteProcessMetrics(Writer& w);

}  // namespace promUtil
