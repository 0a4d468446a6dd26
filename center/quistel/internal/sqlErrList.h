// Statements whose execution faulted, held until the flusher journals them under ErrSql.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace internal {

/// Appends sql unless more than 10000 statements already wait (so at most 10001 wait).
void AddSqlErr(const std::string& sql);

/// Appends every waiting statement, oldest first, to ErrSql/<date>/<date> 09.txt as
/// "<sql>;\r\n" and empties the list, whatever the writes returned.
void WriteErrSql();

using Now = std::function<std::chrono::system_clock::time_point()>;
/// WriteErrSql with its clock and base directory given; the clock is read twice.
void WriteErrSqlWith(const Now& now, const std::string& baseDir);

/// Number of statements waiting.
size_t SqlErrCount();

/// Start-up: starts the flusher task (a flush every second).
void Init();

}  // namespace internal
