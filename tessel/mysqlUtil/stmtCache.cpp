/*
 * Keeps prepared statements in a list ordered by recent use, with a hash map from text and use
 * number to the list position; Get moves a hit to the front, and Put closes statements from the
 * back until there is room.
 */
#include "tessel/mysqlUtil/stmtCache.h"

namespace mysqlUtil {

st_mysql_stmt* StmtCache::Get(std::string_view sql, int use) {
    auto it = map_.find({sql, use});
    if (it == map_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->stmt;
}

void StmtCache::Put(std::string_view sql, st_mysql_stmt* stmt, int use) {
    Drop(sql, use);
    while (map_.size() >= capacity_) {
        Entry& victim = lru_.back();
        close_(victim.stmt);
        map_.erase({victim.sql, victim.use});
        lru_.pop_back();
    }
    lru_.push_front(Entry{std::string(sql), use, stmt});
    // The key views the text stored in the list entry, not the caller's sql, which may be gone by
    // the next lookup.
    map_.emplace(Key{lru_.front().sql, use}, lru_.begin());
}

void StmtCache::Drop(std::string_view sql, int use) {
    auto it = map_.find({sql, use});
    if (it == map_.end()) return;
    auto entry = it->second;
    map_.erase(it);  // its key views the entry's text
    close_(entry->stmt);
    lru_.erase(entry);
}

void StmtCache::Clear() {
    for (Entry& e : lru_) close_(e.stmt);
    map_.clear();
    lru_.clear();
}

}  // namespace mysqlUtil
