// What goes into a statement and what comes back from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/anyUtil/any.h"

namespace mysqlUtil {

/// Positional values for the '?' placeholders of a statement, in order.
/// Accepted kinds: null, bool, every integer kind, float32/64, string, bytes.
using Args = std::vector<anyUtil::Any>;

/// A row's values in column order: null, Int64/Uint64 for integer columns, Float64 for
/// FLOAT/DOUBLE, Bytes for binary columns, String for everything else (decimals and
/// dates included, in the server's text form).
using Row = std::vector<anyUtil::Any>;

struct Rows {
    std::vector<std::string> columns;
    std::vector<Row> rows;
};

struct ExecResult {
    uint64_t affectedRows = 0;
    uint64_t lastInsertId = 0;
};

}  // namespace mysqlUtil
