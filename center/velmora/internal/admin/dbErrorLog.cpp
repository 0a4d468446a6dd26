#include "center/velmora/internal/admin/dbErrorLog.h"

#include <mutex>

#include "tessel/logUtilPlus/logUtilPlus.h"

namespace admin {

bool Folding::Due(const std::string& key, std::chrono::steady_clock::time_point now, long* folded) {
    Kind* k = nullptr;
    for (auto& [name, kind] : kinds_)
        if (name == key) k = &kind;
    if (!k) k = &kinds_.emplace_back(key, Kind{}).second;
    if (k->seen && now - k->last < std::chrono::seconds(1)) {
        ++k->folded;
        return false;
    }
    *folded = k->folded;
    k->folded = 0;
    k->last = now;
    k->seen = true;
    return true;
}

std::string FoldedNote(long folded) {
    if (folded <= 0) return "";
    return "（上一条之后另有" + std::to_string(folded) + "次同类错误）";
}

void LogDbError(std::string_view prefix, const mysqlUtil::Error& err) {
    if (!err || err.IsNotFound()) return;
    static std::mutex mu;
    static Folding folding;
    long folded = 0;
    {
        std::lock_guard lock(mu);
        if (!folding.Due(std::string(prefix) + "#" + std::to_string(err.Code()), std::chrono::steady_clock::now(),
                         &folded))
            return;
    }
    logUtilPlus::ErrorLog("%s%s%s", std::string(prefix), err.Text(), FoldedNote(folded));
}

}  // namespace admin
