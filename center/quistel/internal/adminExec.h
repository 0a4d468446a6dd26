// The admin database as the statement module sees it.
#pragma once

#include <optional>
#include <string>

namespace internal {

/// Runs sql unchanged on the admin handle through the text protocol (never prepared).
/// nullopt on success, the database's error text for an ordinary database error.
/// Throws for a fault: no admin handle, or a connection that cannot be re-established.
std::optional<std::string> ExecOnAdmin(const std::string& sql);

}  // namespace internal
