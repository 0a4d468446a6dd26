// The store connections as the statement module and the entry point use them.
#pragma once

#include <optional>
#include <string>

namespace internal {

/// Runs sql unchanged on the admin handle through the text protocol (never prepared).
/// nullopt on success, the database's error text for an ordinary database error.
/// Throws for a fault: no admin handle, or a connection that cannot be re-established.
std::optional<std::string> ExecOnAdmin(const std::string& sql);

/// The admin handle becomes the handle on which registered models' tables are made.
void UseAdminAsModelDB();

/// Creates missing tables of the registered models (quistel registers none).
void BuildTables();

}  // namespace internal
