/*
 * Runs WriteFile, AppendDurably and IsDirExists against a real scratch directory and checks the
 * resulting bytes, modes and error codes. The fixture empties and recreates that directory before
 * a test and removes it afterwards, so tests share no files. Both writers return a std::error_code
 * that converts to false on success, which is why ASSERT_FALSE marks a call that must succeed.
 */
#include "tessel/fileUtil/writeFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fileUtil {
namespace {

namespace fs = std::filesystem;

class WriteFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart; the removal that follows
        // clears leftovers of an earlier run that had the same id.
        dir_ = fs::temp_directory_path() / ("writeFile_test_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    static std::string Read(const fs::path& p) {
        // Binary mode keeps "\r\n" as written, so comparisons are byte for byte.
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

TEST_F(WriteFileTest, CreatesDirectoriesAppendsAndTruncates) {
    std::string sub = (dir_ / "a" / "b").string();
    ASSERT_FALSE(IsDirExists(sub));
    ASSERT_FALSE(WriteFile(sub, "f.txt", true, {"one", ";\r\n"}));
    EXPECT_TRUE(IsDirExists(sub));
    ASSERT_FALSE(WriteFile(sub + "//", "f.txt", true, {"two\n"}));  // doubled separators are cleaned
    EXPECT_EQ(Read(fs::path(sub) / "f.txt"), "one;\r\ntwo\n");

    ASSERT_FALSE(WriteFile(sub, "f.txt", false, {"new"}));
    EXPECT_EQ(Read(fs::path(sub) / "f.txt"), "new");
    ASSERT_FALSE(WriteFile(sub, "f.txt", false, {}));
    EXPECT_EQ(Read(fs::path(sub) / "f.txt"), "");
}

TEST_F(WriteFileTest, ReportsTheOpenErrorWhenTheDirectoryCannotBeMade) {
    std::ofstream(dir_ / "blocker") << "x";  // a file where the directory should go
    auto ec = WriteFile((dir_ / "blocker" / "d").string(), "f.txt", true, {"x"});
    EXPECT_TRUE(ec);
    EXPECT_FALSE(IsDirExists((dir_ / "blocker").string()));
    EXPECT_FALSE(IsDirExists((dir_ / "missing").string()));
    EXPECT_TRUE(IsDirExists(dir_.string()));
}

TEST_F(WriteFileTest, ModesFollowTheUmask) {
    mode_t old = ::umask(027);
    auto ec = WriteFile((dir_ / "m").string(), "f.txt", true, {"x"});
    ::umask(old);
    // Checked only after the umask is restored: the mask belongs to the whole process, and a
    // failing ASSERT leaves the test at once.
    ASSERT_FALSE(ec);
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "m").c_str(), &st), 0);
    // 0777 with the bits of 027 cleared is 0750, for the directory and the file alike.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((dir_ / "m" / "f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A write the file system cuts short (here the file-size limit, as a full disk would) leaves
// the file as it was: no part of the records, so the next whole write follows the last one.
TEST_F(WriteFileTest, AppendDurablyLeavesNoPartOfAFailedWrite) {
    std::string sub = (dir_ / "j").string();
    ASSERT_FALSE(AppendDurably(sub, "f.txt", "first;\r\n"));
    // The signal setting and the size limit apply to a whole process, so they are confined to a
    // child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ ends the process; ignored, it lets write fail with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        // The file already holds 8 bytes, so 12 of the 43 new ones fit below the limit before the
        // next write fails; those 12 must be cut off again.
        rlimit lim{20, 20};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::error_code ec = AppendDurably(sub, "f.txt", std::string(40, 'x') + ";\r\n");
        _exit(ec == std::errc::file_too_large ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short write was not reported";
    EXPECT_EQ(Read(fs::path(sub) / "f.txt"), "first;\r\n");
    ASSERT_FALSE(AppendDurably(sub, "f.txt", "second;\r\n"));
    EXPECT_EQ(Read(fs::path(sub) / "f.txt"), "first;\r\nsecond;\r\n");
}

}  // namespace
}  // namespace fileUtil
