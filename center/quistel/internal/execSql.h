// The statement handler: runs each statement from the queues on the admin database.
#pragma once

#include <string>

#include "tessel/errorUtil/error.h"

namespace internal {

/// Runs sql on the admin database. A database error is logged; a fault is logged and the
/// statement journaled, as is a statement over mq_max_message_bytes, which is not run; their
/// messages are acknowledged only once the journal holds them. Always reports success.
errorUtil::Error ExecSql(const std::string& sql);

}  // namespace internal
