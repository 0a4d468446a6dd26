/*
 * Logs database errors through one shared Folding, keyed by prefix and error number, and notes on
 * the next line how many were left out.
 */
#include "center/velmora/internal/admin/dbErrorLog.h"

#include "tessel/logUtilPlus/logUtilPlus.h"

namespace admin {

std::string FoldedNote(long folded) {
    if (folded <= 0) return "";
    return "（上一条之后另有" + std::to_string(folded) + "次同类错误）";
}

void LogDbError(std::string_view prefix, const mysqlUtil::Error& err) {
    if (!err || err.IsNotFound()) return;
    // Static, so calls from different places and threads count together.
    static Folding folding;
    long folded = 0;
    if (!folding.Due(std::string(prefix) + "#" + std::to_string(err.Code()), std::chrono::steady_clock::now(), &folded))
        return;
    logUtilPlus::ErrorLog("%s%s%s", std::string(prefix), err.Text(), FoldedNote(folded));
}

}  // namespace admin
