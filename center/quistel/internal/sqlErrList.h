// Statements whose execution faulted, held until the flusher journals them under ErrSql.
// A statement's message is acknowledged only once its record is on stable storage: each
// statement carries a callback that the flusher runs after the write and its sync.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

namespace internal {

/// Queues sql for the journal; onJournaled runs on the flusher once its record "<sql>;\r\n" is
/// written and synced. Nothing is dropped: the bound on waiting statements is the broker's
/// prefetch, since their messages stay unacknowledged until then.
void AddSqlErr(const std::string& sql, std::function<void()> onJournaled = {});

/// Appends every waiting statement, oldest first, to ErrSql/<date>/<date> 09.txt as
/// "<sql>;\r\n" in one write, syncs it, then empties the list and runs their callbacks in order.
/// On a failed write the file keeps no part of it, the statements stay waiting, and the error
/// is returned.
std::error_code WriteErrSql();

using Now = std::function<std::chrono::system_clock::time_point()>;
/// WriteErrSql with its clock and base directory given; the clock is read twice.
std::error_code WriteErrSqlWith(const Now& now, const std::string& baseDir);

/// Number of statements waiting.
size_t SqlErrCount();

/// Waits until no statement waits (the flusher has journaled them all) or the deadline passes.
bool WaitJournaled(std::chrono::steady_clock::time_point deadline);

/// For the stop: waits for a write under way to end; nothing is written afterwards, so the
/// process may end without tearing a record.
void CloseJournal();

/// Start-up: starts the flusher task. It writes as soon as statements wait; while the journal
/// cannot be written it logs why at most once per 10 s and retries with a back-off up to 10 s.
void Init();

}  // namespace internal
