#include "center/quistel/internal/sqlErrList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tessel/timeUtil/localTime_test.h"

namespace internal {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

using timeUtil::testing::LocalTime;

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class SqlErrListTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("sqlErrList_test_" + std::to_string(::getpid())) / "ErrSql";
        fs::remove_all(base_.parent_path());
        Flush(LocalTime(2000, 1, 1, 12, 0, 0));  // whatever an earlier test left
        fs::remove_all(base_.parent_path());
    }
    void TearDown() override { fs::remove_all(base_.parent_path()); }
    std::error_code Flush(system_clock::time_point t) { return WriteErrSqlWith([t] { return t; }, base_.string()); }
    fs::path base_;
};

TEST_F(SqlErrListTest, JournalsRecordsInOrderIntoTheDaysFile) {
    AddSqlErr("INSERT INTO t VALUES (1)");
    AddSqlErr("DELETE FROM t;");             // its own semicolon stays: two in the record
    AddSqlErr("UPDATE t\nSET a = 1");        // line breaks are written unchanged
    AddSqlErr("");
    Flush(LocalTime(2024, 12, 25, 17, 30, 0));
    EXPECT_EQ(SqlErrCount(), 0u);
    fs::path file = base_ / "2024-12-25" / "2024-12-25 09.txt";
    EXPECT_EQ(Read(file), "INSERT INTO t VALUES (1);\r\nDELETE FROM t;;\r\nUPDATE t\nSET a = 1;\r\n;\r\n");

    AddSqlErr("SELECT 2");
    Flush(LocalTime(2024, 12, 25, 23, 59, 0));  // same day: appended to the same file
    EXPECT_EQ(Read(file), "INSERT INTO t VALUES (1);\r\nDELETE FROM t;;\r\nUPDATE t\nSET a = 1;\r\n;\r\nSELECT 2;\r\n");

    AddSqlErr("SELECT 3");
    Flush(LocalTime(2024, 12, 26, 0, 0, 1));  // a new day: a new directory and file
    EXPECT_EQ(Read(base_ / "2024-12-26" / "2024-12-26 09.txt"), "SELECT 3;\r\n");
}

TEST_F(SqlErrListTest, EmptyListWritesNothing) {
    Flush(LocalTime(2024, 12, 25, 9, 0, 0));
    EXPECT_FALSE(fs::exists(base_));
}

TEST_F(SqlErrListTest, ClockIsReadOnceForTheDirectoryAndOnceForTheFile) {
    AddSqlErr("SELECT 1");
    auto before = LocalTime(2024, 12, 31, 23, 59, 59), after = LocalTime(2025, 1, 1, 0, 0, 0);
    int reads = 0;
    WriteErrSqlWith([&] { return reads++ == 0 ? before : after; }, base_.string());
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(Read(base_ / "2024-12-31" / "2025-01-01 09.txt"), "SELECT 1;\r\n");
}

// Nothing is dropped: however many wait, all are written, and each statement's callback (its
// message's acknowledgement) runs only after the write, in the order the statements came.
TEST_F(SqlErrListTest, KeepsEveryStatementAndReleasesThemInOrderAfterTheWrite) {
    std::vector<int> released;
    fs::path file = base_ / "2024-03-01" / "2024-03-01 09.txt";
    for (int i = 0; i < 10005; ++i) {
        AddSqlErr("S" + std::to_string(i), [&, i] {
            EXPECT_TRUE(fs::exists(file));
            released.push_back(i);
        });
    }
    EXPECT_EQ(SqlErrCount(), 10005u);
    EXPECT_TRUE(released.empty());
    EXPECT_FALSE(Flush(LocalTime(2024, 3, 1, 10, 0, 0)));
    EXPECT_EQ(SqlErrCount(), 0u);
    ASSERT_EQ(released.size(), 10005u);
    for (int i = 0; i < 10005; ++i) ASSERT_EQ(released[i], i);
    std::string text = Read(file);
    EXPECT_EQ(text.find("S0;\r\nS1;\r\n"), 0u);
    EXPECT_EQ(text.rfind("S10004;\r\n"), text.size() - 9);
}

// A journal that cannot be written keeps the statements waiting, unreleased; once it can be
// written they all go, in order.
TEST_F(SqlErrListTest, UnwritableJournalKeepsTheStatementsUntilItCanBeWritten) {
    fs::create_directories(base_.parent_path());
    std::ofstream(base_) << "a file where the directory should be";
    int released = 0;
    AddSqlErr("SELECT 1", [&] { ++released; });
    AddSqlErr("SELECT 2", [&] { ++released; });
    EXPECT_TRUE(Flush(LocalTime(2024, 12, 25, 9, 0, 0)));
    EXPECT_EQ(SqlErrCount(), 2u);
    EXPECT_EQ(released, 0);
    AddSqlErr("SELECT 3", [&] { ++released; });
    EXPECT_TRUE(fs::is_regular_file(base_));
    fs::remove(base_);
    EXPECT_FALSE(Flush(LocalTime(2024, 12, 25, 9, 0, 0)));
    EXPECT_EQ(released, 3);
    EXPECT_EQ(Read(base_ / "2024-12-25" / "2024-12-25 09.txt"), "SELECT 1;\r\nSELECT 2;\r\nSELECT 3;\r\n");
}

}  // namespace
}  // namespace internal
