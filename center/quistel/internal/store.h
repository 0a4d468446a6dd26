// The store connections as the statement module and the entry point use them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace internal {

/// The database could not be reached for a statement: its text says why.
struct DatabaseFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Runs sql unchanged on the admin handle through the text protocol (never prepared).
/// nullopt on success, the database's error text for an ordinary database error.
/// Throws for a fault: no admin handle, or DatabaseFault for a connection that cannot be
/// re-established.
std::optional<std::string> ExecOnAdmin(const std::string& sql);

/// The admin handle becomes the handle on which registered models' tables are made.
void UseAdminAsModelDB();

/// Creates missing tables of the registered models (quistel registers none).
void BuildTables();

}  // namespace internal
