// The process's standard logger (standard error, date-time prefix) and plain console lines.
// Every line is written whole, so lines of concurrent tasks never interleave.
#pragma once

#include <string_view>

namespace stdLogUtil {

/// Writes "YYYY/MM/DD HH:MM:SS " (local time), msg, and a line end unless msg ends with one,
/// as one write on standard error.
void Println(std::string_view msg);

/// Start-up failure: Println(msg), runs the hooks added with AddBeforeFatal, then ends the
/// process with status 1 without running destructors (other modules may already run threads).
[[noreturn]] void Fatal(std::string_view msg);

/// The log sinks register their flushes here, so lines logged before a start-up abort are kept.
/// Hooks run in the order added; call at start-up only (at most kMaxBeforeFatal hooks).
inline constexpr int kMaxBeforeFatal = 4;
void AddBeforeFatal(void (*hook)());

/// Writes line and a line end on standard output, flushed.
void Stdout(std::string_view line);

}  // namespace stdLogUtil
