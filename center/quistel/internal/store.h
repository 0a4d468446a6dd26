// The store connections as the statement module and the entry point use them.
#pragma once

#include <memory>
#include <string>

#include "tessel/mysqlUtil/error.h"
#include "tessel/mysqlUtil/pipeline.h"

namespace internal {

/// Runs sql unchanged on the admin handle through the text protocol (never prepared), on the
/// caller's pipeline (made on first use), which sends the upcoming statements ahead.
/// The database's error when it refuses the statement; an IsFault() one when the connection
/// cannot be re-established (the statement's fate is unknown). Throws when there is no admin
/// handle.
mysqlUtil::Error ExecOnAdmin(const std::string& sql, std::unique_ptr<mysqlUtil::Pipeline>& pipeline,
                             const mysqlUtil::Pipeline::Upcoming& upcoming);

/// The admin handle becomes the handle on which registered models' tables are made.
void UseAdminAsModelDB();

/// Creates missing tables of the registered models (quistel registers none).
void BuildTables();

}  // namespace internal
