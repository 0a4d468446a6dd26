// The store connections as the statement module and the entry point use them.
#pragma once

#include <string>

#include "tessel/mysqlUtil/error.h"

namespace internal {

/// Runs sql unchanged on the admin handle through the text protocol (never prepared).
/// The database's error when it refuses the statement; an IsFault() one when the connection
/// cannot be re-established (the statement's fate is unknown). Throws when there is no admin
/// handle.
mysqlUtil::Error ExecOnAdmin(const std::string& sql);

/// The admin handle becomes the handle on which registered models' tables are made.
void UseAdminAsModelDB();

/// Creates missing tables of the registered models (quistel registers none).
void BuildTables();

}  // namespace internal
