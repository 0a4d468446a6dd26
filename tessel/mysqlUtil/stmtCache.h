// A connection's prepared statements, least recently used closed first beyond a fixed bound,
// so that a stream of distinct statement texts cannot exhaust the server's statement limit.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

struct st_mysql_stmt;

namespace mysqlUtil {

class StmtCache {
public:
    using Closer = std::function<void(st_mysql_stmt*)>;
    StmtCache(size_t capacity, Closer closer) : capacity_(capacity ? capacity : 1), close_(std::move(closer)) {}
    ~StmtCache() { Clear(); }
    StmtCache(const StmtCache&) = delete;
    StmtCache& operator=(const StmtCache&) = delete;

    // A text may have several statements: use k is the k-th one running in a group sent ahead
    // on the connection (0 everywhere else), since a statement's answer must be read before
    // it runs again.

    /// The statement prepared for sql, now the most recently used; null when absent.
    st_mysql_stmt* Get(std::string_view sql, int use = 0);
    /// Keeps stmt for sql, closing the least recently used ones beyond the bound.
    void Put(std::string_view sql, st_mysql_stmt* stmt, int use = 0);
    /// Closes and forgets the statement of sql (after it failed in a way that spoils it).
    void Drop(std::string_view sql, int use = 0);
    void Clear();
    size_t Size() const { return map_.size(); }
    size_t Capacity() const { return capacity_; }

private:
    using Key = std::pair<std::string_view, int>;  // the text viewed in its entry, and the use
    struct Hash {
        size_t operator()(const Key& k) const { return std::hash<std::string_view>{}(k.first) + size_t(k.second); }
    };
    struct Entry {
        std::string sql;
        int use;
        st_mysql_stmt* stmt;
    };
    size_t capacity_;
    Closer close_;
    std::list<Entry> lru_;  // front: most recently used
    std::unordered_map<Key, std::list<Entry>::iterator, Hash> map_;
};

}  // namespace mysqlUtil
