/*
 * Turns table descriptions into SQL text and moves values between records and result rows. Insert,
 * First and FirstWhere build or look up a statement, bind values to its '?' marks, run it on the
 * DB handle, and for reads copy the single row back by column name. Identifiers are quoted here,
 * while a condition goes into the text as the caller wrote it. The texts of keyed lookups are kept
 * in a per-thread cache.
 */
#include "tessel/mysqlUtil/model.h"

#include <charconv>
#include <memory>

namespace mysqlUtil {

// The first column flagged as primary key wins; callers treat -1 as a table without a key.
int TableDef::KeyIndex() const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].primaryKey) return int(i);
    return -1;
}

// Writes *out only on success, so a refused value leaves the caller's variable alone. NULL counts
// as 0 and a bool as 0 or 1.
bool ToInt(const anyUtil::Any& v, bool int32, int64_t* out) {
    int64_t n = 0;
    if (v.IsNull()) {
        n = 0;
    } else if (v.IsSigned()) {
        n = v.AsInt();
    } else if (v.IsUnsigned()) {
        // The upper half of the unsigned range has no int64_t counterpart and would turn negative
        // in the cast below.
        if (v.AsUint() > uint64_t(INT64_MAX)) return false;
        n = int64_t(v.AsUint());
    } else if (v.IsBool()) {
        n = v.AsBool();
    } else if (v.IsString() || v.IsBytes()) {
        const std::string& s = v.AsString();
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // from_chars stops at the first character that is no digit without reporting an error, so
        // the end is checked too: "12a" parses as 12 but stops early and is refused. Empty text
        // fails through ec.
        if (ec != std::errc() || p != s.data() + s.size()) return false;
    } else {
        return false;
    }
    if (int32 && (n < INT32_MIN || n > INT32_MAX)) return false;
    *out = n;
    return true;
}

// Kinds other than these, a bool for instance, are refused and leave *out unchanged.
bool ToText(const anyUtil::Any& v, std::string* out) {
    if (v.IsNull()) out->clear();
    else if (v.IsString() || v.IsBytes()) *out = v.AsString();
    else if (v.IsSigned()) *out = std::to_string(v.AsInt());
    else if (v.IsUnsigned()) *out = std::to_string(v.AsUint());
    else return false;
    return true;
}

std::string QuoteIdent(std::string_view name) {
    std::string s = "`";
    for (char c : name) {
        // A backtick inside the name is doubled, or it would end the identifier early: thing`s
        // becomes `thing``s`.
        if (c == '`') s += '`';
        s += c;
    }
    return s + "`";
}

// The backslash handling relies on the server reading backslash as an escape character, as MySQL
// does unless NO_BACKSLASH_ESCAPES is set.
std::string QuoteText(std::string_view text) {
    std::string s = "'";
    for (char c : text) {
        switch (c) {
            case '\'': s += "''"; break;
            case '\\': s += "\\\\"; break;
            case '\0': s += "\\0"; break;
            default: s += c;
        }
    }
    return s + "'";
}

namespace {
const char* SqlType(ColumnType t) {
    switch (t) {
        case ColumnType::Int32: return "int";
        case ColumnType::Int64: return "bigint";
        case ColumnType::Text: return "longtext";
    }
    // Reached only by a value outside the enumerators.
    return "longtext";
}
}  // namespace

std::string CreateTableSql(const TableDef& t) {
    std::string s = "CREATE TABLE " + QuoteIdent(t.name) + " (";
    for (const ColumnDef& c : t.columns) {
        s += QuoteIdent(c.name) + " " + SqlType(c.type);
        if (c.autoIncrement) s += " AUTO_INCREMENT";
        if (!c.comment.empty()) s += " COMMENT " + QuoteText(c.comment);
        s += ",";
    }
    int key = t.KeyIndex();
    if (key >= 0) s += "PRIMARY KEY (" + QuoteIdent(t.columns[size_t(key)].name) + "),";
    // Each piece above ends in a comma; the last one becomes the closing parenthesis.
    s.back() = ')';
    return s;
}

// The BASE TABLE test keeps a view of the same name from counting as the table.
std::string HasTableSql() {
    return "SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
           "AND table_name = ? AND table_type = 'BASE TABLE'";
}

std::string InsertSql(const TableDef& t, bool withKey) {
    std::string cols, marks;
    int key = t.KeyIndex();
    for (size_t i = 0; i < t.columns.size(); ++i) {
        // Without a key the index is -1, which matches no column, so withKey then has no effect.
        if (int(i) == key && !withKey) continue;
        cols += (cols.empty() ? "" : ",") + QuoteIdent(t.columns[i].name);
        marks += marks.empty() ? "?" : ",?";
    }
    return "INSERT INTO " + QuoteIdent(t.name) + " (" + cols + ") VALUES (" + marks + ")";
}

std::string FirstSql(const TableDef& t, std::string_view condition) {
    std::string s = "SELECT * FROM " + QuoteIdent(t.name) + " WHERE " + std::string(condition);
    int key = t.KeyIndex();
    // The key is qualified with the table name. Without a key there is no ORDER BY, and which
    // matching row comes first is up to the server.
    if (key >= 0) s += " ORDER BY " + QuoteIdent(t.name) + "." + QuoteIdent(t.columns[size_t(key)].name);
    return s + " LIMIT 1";
}

Error HasTable(DB& db, const TableDef& t, bool* exists) {
    Rows rows;
    // On a failed query *exists is not written.
    if (Error e = db.Query(HasTableSql(), {t.name}, &rows, 1)) return e;
    int64_t n = 0;
    *exists = !rows.rows.empty() && ToInt(rows.rows[0][0], false, &n) && n > 0;
    return {};
}

Error CreateTable(DB& db, const TableDef& t) { return db.Exec(CreateTableSql(t)); }

Error Insert(DB& db, Model& row) {
    const TableDef& t = row.Table();
    int key = t.KeyIndex();
    bool autoKey = key >= 0 && t.columns[size_t(key)].autoIncrement;
    // A zero auto-increment key is left to the database; any other key is written as given.
    bool withKey = key >= 0 && !(autoKey && [&] {
        int64_t v = 0;
        // A NULL key converts to 0 and so is also left to the database; one that is no integer
        // counts as given.
        return ToInt(row.ColumnValue(size_t(key)), false, &v) && v == 0;
    }());
    Args args;
    // Skips the same column as InsertSql, so the values line up with the '?' marks.
    for (size_t i = 0; i < t.columns.size(); ++i)
        if (int(i) != key || withKey) args.push_back(row.ColumnValue(i));
    ExecResult res;
    if (Error e = db.ExecArgs(InsertSql(t, withKey), args, &res)) return e;
    if (autoKey && !withKey)
        row.SetColumnValue(size_t(key), anyUtil::Any::Unsigned(anyUtil::Any::Kind::Uint64, res.lastInsertId));
    return {};
}

namespace {
// Values go straight into the record: with no row it stays untouched, but a refused column leaves
// the ones before it already overwritten.
Error Fill(const Rows& rows, Model& row) {
    if (rows.rows.empty()) return RecordNotFound();
    const TableDef& t = row.Table();
    for (size_t c = 0; c < rows.columns.size(); ++c) {
        // SELECT * gives the columns in the table's order: the same place is tried first.
        size_t i = c;
        if (i >= t.columns.size() || t.columns[i].name != rows.columns[c]) {
            // The order differs, as after a column was added mid-table, so the whole model is
            // searched by name.
            for (i = 0; i < t.columns.size() && t.columns[i].name != rows.columns[c];) ++i;
            if (i == t.columns.size()) continue;  // not a column of the model
        }
        if (!row.SetColumnValue(i, rows.rows[0][c]))
            return Error::Invalid("column " + rows.columns[c] + " of " + t.name + " holds a value of kind " +
                                  anyUtil::KindName(rows.rows[0][c].kind()) + " that does not fit its field");
    }
    return {};
}

// The text of a first-row query, made once per thread for each table and condition (empty: by
// primary key): a lookup is then a few comparisons instead of a dozen allocations. Keyed by what
// the text is made of, so a table described anew gets its own.
std::shared_ptr<const std::string> CachedFirstSql(const TableDef& t, std::string_view condition) {
    struct Entry {
        std::string table, key, condition;
        std::shared_ptr<const std::string> sql;
    };
    // One cache per thread needs no lock.
    thread_local std::vector<Entry> cache;
    // Callers must have checked that the table has a key; -1 would index out of range here.
    std::string_view key = t.columns[size_t(t.KeyIndex())].name;
    for (const Entry& e : cache)
        if (e.condition == condition && e.table == t.name && e.key == key) return e.sql;
    std::string cond(condition);
    if (cond.empty()) cond = QuoteIdent(t.name) + "." + QuoteIdent(key) + " = ?";
    // The oldest entry goes. A query parked on another fiber may still be using its text, which
    // the shared pointer keeps alive.
    if (cache.size() == 64) cache.erase(cache.begin());  // conditions are few; bounded all the same
    // Stored under the condition as passed, even when empty, since that is what the next lookup
    // compares.
    cache.push_back({t.name, std::string(key), std::string(condition), std::make_shared<const std::string>(FirstSql(t, cond))});
    return cache.back().sql;
}

// The first row that sql selects, into row.
Error FirstBySql(DB& db, Model& row, std::string_view sql, const Args& args) {
    // At most one row is asked for, as Fill reads no further.
    Rows rows;
    if (Error e = db.Query(sql, args, &rows, 1)) return e;
    return Fill(rows, row);
}
}  // namespace

// The kept text is held by the temporary pointer until the query has returned.
Error First(DB& db, Model& row, const anyUtil::Any& key) {
    const TableDef& t = row.Table();
    if (t.KeyIndex() < 0) return Error::Invalid("table " + t.name + " has no primary key");
    return FirstBySql(db, row, *CachedFirstSql(t, ""), {key});
}

Error FirstWhere(DB& db, Model& row, std::string_view condition, const Args& args) {
    const TableDef& t = row.Table();
    // An empty condition means lookup by key in the cache, so it must not get there from here; a
    // table without a key cannot be cached at all.
    if (t.KeyIndex() < 0 || condition.empty()) return FirstBySql(db, row, FirstSql(t, condition), args);
    return FirstBySql(db, row, *CachedFirstSql(t, condition), args);
}

}  // namespace mysqlUtil
