#include "tessel/mysqlUtil/sessionState.h"

#include <gtest/gtest.h>

namespace mysqlUtil {
namespace {

// Only statements that cannot change their session go behind another; whatever the server
// would run first decides, so blanks, comments and case do not hide a statement's kind.
TEST(SessionState, OnlyPlainWritesMaySendAhead) {
    struct Case {
        const char* sql;
        bool ahead;
    };
    const Case cases[] = {
        {"INSERT INTO t VALUES (1)", true},
        {"  \n\tinsert into t values (1)", true},
        {"/* c */ UPDATE t SET a = 1", true},
        {"-- note\nDELETE FROM t", true},
        {"# note\nREPLACE INTO t VALUES (1)", true},
        {"INSERT", true},
        {"SET autocommit=0", false},
        {"START TRANSACTION", false},
        {"BEGIN", false},
        {"USE information_schema", false},
        {"LOCK TABLES t READ", false},
        {"SELECT 1", false},
        {"/*!40101 SET autocommit=0 */", false},  // executable comment: the server runs it
        {"/* unterminated INSERT", false},
        {"--INSERT", false},
        {"INSERTX INTO t", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(MaySendAhead(c.sql), c.ahead) << c.sql;
}

TEST(SessionState, FirstWordsNameTheStatement) {
    EXPECT_EQ(FirstWords("  SET   autocommit=0"), "SET autocommit=0");
    EXPECT_EQ(FirstWords("/* x */ LOCK TABLES t READ"), "LOCK TABLES t");
    EXPECT_EQ(FirstWords("START\nTRANSACTION"), "START TRANSACTION");
    EXPECT_EQ(FirstWords(std::string(500, 'a')).size(), 80u);
}

}  // namespace
}  // namespace mysqlUtil
