#include "tessel/fileUtil/writeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fileUtil {
namespace {

namespace fs = std::filesystem;

class WriteFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("writeFile_test_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    static std::string Read(const fs::path& p) {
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
    ASSERT_FALSE(ec);
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((dir_ / "m" / "f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace fileUtil
