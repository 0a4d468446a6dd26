/*
 * Checks the generated SQL and the value conversions on a small model, with no database involved.
 * The table name and one column comment contain quote and escape characters, so a missing escape
 * shows up as a text mismatch.
 */
#include "tessel/mysqlUtil/model.h"

#include <gtest/gtest.h>

namespace mysqlUtil {
namespace {

struct Thing : ModelOf<Thing> {
    int64_t id = 0;
    std::string label;
    int32_t size = 0;
    // The order of the Column calls sets the indexes used below: 0 is id, 1 is label (stored as
    // describe), 2 is size.
    static const Schema<Thing>& ModelSchema() {
        static const Schema<Thing> s = Schema<Thing>("thing`s")
            .Column("id", &Thing::id, "the id", {.primaryKey = true, .autoIncrement = true})
            .Column("describe", &Thing::label, "it's a \\ label")
            .Column("size", &Thing::size, "");
        return s;
    }
};

TEST(ModelSql, CreateTableQuotesEveryIdentifierAndComment) {
    EXPECT_EQ(CreateTableSql(Thing().Table()),
              "CREATE TABLE `thing``s` (`id` bigint AUTO_INCREMENT COMMENT 'the id',"
              "`describe` longtext COMMENT 'it''s a \\\\ label',`size` int,PRIMARY KEY (`id`))");
}

TEST(ModelSql, InsertLeavesAZeroAutoKeyToTheDatabase) {
    // The reference outlives the temporary Thing because the schema is a function-local static.
    const TableDef& t = Thing().Table();
    EXPECT_EQ(InsertSql(t, false), "INSERT INTO `thing``s` (`describe`,`size`) VALUES (?,?)");
    EXPECT_EQ(InsertSql(t, true), "INSERT INTO `thing``s` (`id`,`describe`,`size`) VALUES (?,?,?)");
}

TEST(ModelSql, FirstOrdersByKeyAndTakesOneRow) {
    EXPECT_EQ(FirstSql(Thing().Table(), "a = ? AND b = ?"),
              "SELECT * FROM `thing``s` WHERE a = ? AND b = ? ORDER BY `thing``s`.`id` LIMIT 1");
}

TEST(ModelValues, MembersRoundTripAndRejectWhatDoesNotFit) {
    Thing t;
    // An unsigned value fits a signed member as long as it is at most INT64_MAX.
    ASSERT_TRUE(t.SetColumnValue(0, anyUtil::Any::Unsigned(anyUtil::Any::Kind::Uint64, 42)));
    ASSERT_TRUE(t.SetColumnValue(1, anyUtil::Any("x")));
    ASSERT_TRUE(t.SetColumnValue(2, anyUtil::Any::Signed(anyUtil::Any::Kind::Int64, -7)));
    EXPECT_EQ(t.id, 42);
    EXPECT_EQ(t.label, "x");
    EXPECT_EQ(t.size, -7);
    EXPECT_EQ(t.ColumnValue(0).AsInt(), 42);
    EXPECT_EQ(t.ColumnValue(1).AsString(), "x");

    EXPECT_TRUE(t.SetColumnValue(1, anyUtil::Any()));  // NULL: zero value
    EXPECT_EQ(t.label, "");
    // 2^40 is beyond int32_t, whose largest value is 2147483647.
    EXPECT_FALSE(t.SetColumnValue(2, anyUtil::Any::Signed(anyUtil::Any::Kind::Int64, int64_t(1) << 40)));
    EXPECT_FALSE(t.SetColumnValue(0, anyUtil::Any("12a")));
    // A refused value leaves the member as it was.
    EXPECT_EQ(t.size, -7);
}

}  // namespace
}  // namespace mysqlUtil
