// What a database call reports: nothing, a database error (Refused), a missing row (NotFound),
// a lost server (Unreachable), a misuse (Invalid).
#pragma once

#include "tessel/errorUtil/error.h"

namespace mysqlUtil {

using Error = errorUtil::Error;
using ErrorKind = errorUtil::ErrorKind;

/// What a First... call that matched no row reports.
inline Error RecordNotFound() { return Error::NotFound("record not found"); }

}  // namespace mysqlUtil
