#include "tessel/stackUtil/stackUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace stackUtil {
namespace {

__attribute__((noinline)) uintptr_t returnAddress() {
    auto ra = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    asm volatile("");
    return ra;
}

std::string lineOf(const std::string& file, int n) {
    std::ifstream in(file);
    std::string line;
    for (int i = 0; i < n && std::getline(in, line); ++i) {
    }
    return in ? line : "";
}

// The path must not depend on the working directory (the tests run in the build directory,
// where joining onto it would look right), and must name the file that holds the code.
TEST(StackUtil, SourceOfThisProgramIsTheFileOnDiskWhateverTheWorkingDirectory) {
    uintptr_t pc = returnAddress() - 1;  // the call: marker-7f3a
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path("/");
    auto frames = Frames(pc);
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(frames.empty());
    const Frame& f = frames[0];
    EXPECT_TRUE(std::filesystem::path(f.file).is_absolute()) << f.file;
    EXPECT_EQ(f.file, std::filesystem::path(f.file).lexically_normal().string());
    EXPECT_TRUE(f.file.ends_with("/tessel/stackUtil/stackUtil_test.cpp")) << f.file;
    EXPECT_NE(lineOf(f.file, f.line).find("marker-7f3a"), std::string::npos) << f.file << ":" << f.line;
}

}  // namespace
}  // namespace stackUtil
