// The table-model layer: a record type describes its table once (name, columns, key,
// comments); the layer makes the SQL and moves values between rows and records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/anyUtil/any.h"
#include "tessel/mysqlUtil/db.h"

namespace mysqlUtil {

enum class ColumnType { Int32, Int64, Text };

struct ColumnDef {
    std::string name;
    ColumnType type;
    bool primaryKey = false;
    bool autoIncrement = false;
    std::string comment;
};

struct TableDef {
    std::string name;
    std::vector<ColumnDef> columns;
    /// Index of the primary-key column, or -1.
    int KeyIndex() const;
};

// Conversions of database values into member types (NULL gives the zero value).
bool ToInt(const anyUtil::Any& v, bool int32, int64_t* out);
bool ToText(const anyUtil::Any& v, std::string* out);

/// A record that is a row of a table. Values are exchanged by column index.
class Model {
public:
    virtual ~Model() = default;
    virtual const TableDef& Table() const = 0;
    virtual anyUtil::Any ColumnValue(size_t column) const = 0;
    /// Stores a value read from the database; false when it does not fit the column's type.
    virtual bool SetColumnValue(size_t column, const anyUtil::Any& value) = 0;
};

/// Columns bound to the members of T; a model type keeps one as its schema.
template <class T>
class Schema {
public:
    using Member = std::variant<int32_t T::*, int64_t T::*, std::string T::*>;
    struct Options {
        bool primaryKey = false;
        bool autoIncrement = false;
    };

    explicit Schema(std::string table) { def_.name = std::move(table); }
    Schema& Column(std::string name, Member member, std::string comment, Options opt = {}) {
        ColumnType type = std::holds_alternative<int32_t T::*>(member)   ? ColumnType::Int32
                          : std::holds_alternative<int64_t T::*>(member) ? ColumnType::Int64
                                                                          : ColumnType::Text;
        def_.columns.push_back(ColumnDef{std::move(name), type, opt.primaryKey, opt.autoIncrement, std::move(comment)});
        members_.push_back(member);
        return *this;
    }
    const TableDef& Table() const { return def_; }

    anyUtil::Any Get(const T& row, size_t i) const {
        return std::visit([&](auto m) -> anyUtil::Any {
            using V = std::remove_cvref_t<decltype(row.*m)>;
            if constexpr (std::is_same_v<V, int32_t>) return anyUtil::Any::Signed(anyUtil::Any::Kind::Int32, row.*m);
            else if constexpr (std::is_same_v<V, int64_t>) return anyUtil::Any::Signed(anyUtil::Any::Kind::Int64, row.*m);
            else return anyUtil::Any(row.*m);
        }, members_.at(i));
    }
    bool Set(T& row, size_t i, const anyUtil::Any& v) const {
        return std::visit([&](auto m) -> bool {
            using V = std::remove_cvref_t<decltype(row.*m)>;
            if constexpr (std::is_same_v<V, std::string>) return ToText(v, &(row.*m));
            else {
                int64_t n;
                if (!ToInt(v, std::is_same_v<V, int32_t>, &n)) return false;
                row.*m = V(n);
                return true;
            }
        }, members_.at(i));
    }

private:
    TableDef def_;
    std::vector<Member> members_;
};

/// Base of a model type T that defines `static const Schema<T>& ModelSchema();`.
template <class T>
class ModelOf : public Model {
public:
    const TableDef& Table() const override { return T::ModelSchema().Table(); }
    anyUtil::Any ColumnValue(size_t i) const override { return T::ModelSchema().Get(static_cast<const T&>(*this), i); }
    bool SetColumnValue(size_t i, const anyUtil::Any& v) override { return T::ModelSchema().Set(static_cast<T&>(*this), i, v); }
};

// The SQL the layer sends; identifiers are always quoted.
std::string QuoteIdent(std::string_view name);
std::string QuoteText(std::string_view text);
std::string CreateTableSql(const TableDef& table);
std::string HasTableSql();
/// INSERT of every column except an auto-increment key that is still 0.
std::string InsertSql(const TableDef& table, bool withKey);
/// SELECT * ... WHERE condition ORDER BY key LIMIT 1.
std::string FirstSql(const TableDef& table, std::string_view condition);

/// Whether the model's table exists in the handle's current database.
Error HasTable(DB& db, const TableDef& table, bool* exists);
Error CreateTable(DB& db, const TableDef& table);
/// Inserts the row; the key the database assigns is written back into it.
Error Insert(DB& db, Model& row);
/// The first row (in key order) whose primary key is key; NotFound when none.
Error First(DB& db, Model& row, const anyUtil::Any& key);
/// The first row (in key order) matching condition, its '?' filled from args in order.
Error FirstWhere(DB& db, Model& row, std::string_view condition, const Args& args);

}  // namespace mysqlUtil
