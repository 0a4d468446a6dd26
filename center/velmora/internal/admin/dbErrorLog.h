// Database failures of the account operations, made visible without flooding the log: an outage
// fails every call, and each would otherwise write its own line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tessel/logUtil/repeatFolder.h"
#include "tessel/mysqlUtil/error.h"

namespace admin {

/// Logs err at error level as prefix followed by the error's text: at most one line per second
/// for each prefix and error number, the line saying how many of the same kind were left out
/// since the one before. "No row" is not an error here and is never logged.
void LogDbError(std::string_view prefix, const mysqlUtil::Error& err);

/// The suffix of a line that stands for folded ones: empty for none.
std::string FoldedNote(long folded);

/// The folding itself, with the clock given: whether a line is due now for key, and how many
/// of its kind were left out since the last line. Safe for concurrent use.
class Folding {
public:
    bool Due(const std::string& key, std::chrono::steady_clock::time_point now, long* folded) {
        auto n = folder_.Pass(key, now);
        if (n) *folded = long(*n);
        return n.has_value();
    }

private:
    logUtil::RepeatFolder folder_{std::chrono::seconds(1)};
};

}  // namespace admin
