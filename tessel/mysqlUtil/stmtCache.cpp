#include "tessel/mysqlUtil/stmtCache.h"

namespace mysqlUtil {

st_mysql_stmt* StmtCache::Get(std::string_view sql) {
    auto it = map_.find(sql);
    if (it == map_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->stmt;
}

void StmtCache::Put(std::string_view sql, st_mysql_stmt* stmt) {
    Drop(sql);
    while (map_.size() >= capacity_) {
        Entry& victim = lru_.back();
        close_(victim.stmt);
        map_.erase(victim.sql);
        lru_.pop_back();
    }
    lru_.push_front(Entry{std::string(sql), stmt});
    map_.emplace(lru_.front().sql, lru_.begin());
}

void StmtCache::Drop(std::string_view sql) {
    auto it = map_.find(sql);
    if (it == map_.end()) return;
    close_(it->second->stmt);
    lru_.erase(it->second);
    map_.erase(it);
}

void StmtCache::Clear() {
    for (Entry& e : lru_) close_(e.stmt);
    lru_.clear();
    map_.clear();
}

}  // namespace mysqlUtil
