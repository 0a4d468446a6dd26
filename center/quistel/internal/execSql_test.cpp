#include "center/quistel/internal/execSql.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "center/quistel/internal/sqlErrList.h"

namespace internal {
namespace {

// No store connections are opened here, so there is no admin handle: every statement
// takes the fault path, reports success and waits for the journal.
TEST(ExecSql, WithoutAdminHandleStatementsWaitForTheJournal) {
    auto dir = std::filesystem::temp_directory_path() / ("execSql_test_" + std::to_string(::getpid()));
    auto drain = [&] { WriteErrSqlWith([] { return std::chrono::system_clock::now(); }, dir.string()); };
    drain();
    EXPECT_EQ(ExecSql("INSERT INTO t VALUES (1)"), errorUtil::Error{});
    EXPECT_EQ(ExecSql(""), errorUtil::Error{});
    EXPECT_EQ(SqlErrCount(), 2u);
    drain();
    EXPECT_EQ(SqlErrCount(), 0u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace internal
