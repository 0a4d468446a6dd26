// `quistel replay FILE... [--dry-run] [--queue N]`: runs the statements of journal files once the
// database is fixed, or puts them back on a queue, and keeps in each file only those that did not go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quistel {

struct ReplayOptions {
    std::vector<std::string> files;
    bool dryRun = false;
    std::optional<int64_t> queue;  // publish to "<mq_queue_name>:N" instead of running
};

/// Reads the settings file as start-up does, then handles each file under an exclusive lock: one
/// line per statement and a summary on standard output. Returns the exit status: 0 when every
/// statement went (or, with dryRun, when every file could be read), 1 otherwise.
int ReplayCommand(const ReplayOptions& options);

}  // namespace quistel
