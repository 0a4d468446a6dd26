/*
 * Runs the file functions on real files in a temporary directory that each test gets fresh and
 * removes afterwards. Archives are checked by reading them back: the gzip header fields are picked
 * from the raw bytes, and libarchive unpacks the entries.
 */
#include "tessel/fileUtil/fileUtil.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class FileUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/fileutil_test_XXXXXX";
        root = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(root); }
    // Creates the parent directories as needed and returns the full path, so tests can name nested
    // files directly.
    std::string write(const std::string& rel, const std::string& content) {
        fs::path p = fs::path(root) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string root;
};

TEST_F(FileUtilTest, ExistenceTests) {
    std::string file = write("a.txt", "x");
    EXPECT_EQ(fileUtil::IsFileExists(file), std::make_pair(true, fileUtil::Error{}));
    EXPECT_EQ(fileUtil::IsFileExists(root), std::make_pair(false, fileUtil::Error{}));  // a directory
    EXPECT_EQ(fileUtil::IsFileExists(root + "/none"), std::make_pair(false, fileUtil::Error{}));
    EXPECT_EQ(fileUtil::IsDirectoryExists(root), std::make_pair(true, fileUtil::Error{}));
    EXPECT_EQ(fileUtil::IsDirectoryExists(file), std::make_pair(false, fileUtil::Error{}));
    // The flag is true although nothing exists there, so a caller must look at the error before
    // believing it.
    auto [exists, err] = fileUtil::IsFileExists(file + "/below");  // ENOTDIR: status unreadable
    EXPECT_TRUE(exists);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "stat " + file + "/below: not a directory");
}

TEST_F(FileUtilTest, FileListWalksDepthFirstInByteOrder) {
    write("m/2025-01-07-10.info.txt", "");
    write("m/2025-01-07-09.info.txt", "");
    write("m/2025-01-07-09.error.txt", "");
    write("m/2025-01-07-09.info.txt.09-41-07.25.txt", "");
    write("m/2025-01-08-00.info.txt", "");
    write("m/2025-01-07.tar.gz", "");
    write("m/sub/2025-01-07-01.warn.txt", "");
    write("m/Z/2025-01-07-02.warn.txt", "");
    fs::create_directories(fs::path(root) / "m/2025-01-07-dir.txt");  // directories are not listed
    auto [files, err] = fileUtil::GetFileList2(root + "/m", "2025-01-07", "txt");
    EXPECT_FALSE(err);
    // Left out are 2025-01-08 by its prefix and the tar.gz by its suffix. Byte order puts digits
    // before capitals and capitals before small letters, hence Z before sub.
    std::vector<std::string> want = {
        root + "/m/2025-01-07-09.error.txt",
        root + "/m/2025-01-07-09.info.txt",
        root + "/m/2025-01-07-09.info.txt.09-41-07.25.txt",
        root + "/m/2025-01-07-10.info.txt",
        root + "/m/Z/2025-01-07-02.warn.txt",
        root + "/m/sub/2025-01-07-01.warn.txt",
    };
    EXPECT_EQ(files, want);
    // An empty prefix and suffix match every name, so the empty list comes from the missing
    // directory alone.
    auto [none, err2] = fileUtil::GetFileList2(root + "/missing", "", "");
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(err2);
}

// Reads a .tar.gz back: gzip header fields and the tar entries (name, size, content).
struct ArchiveView {
    std::string gzName;
    // Starts at a value other than the expected 0, so a time that was never read cannot pass.
    uint32_t gzTime = 1;
    std::vector<std::tuple<std::string, int64_t, std::string, int, time_t>> entries;  // name, size, data, format, mtime
};

ArchiveView readArchive(const std::string& path) {
    ArchiveView v;
    std::ifstream in(path, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    EXPECT_GE(raw.size(), 10u);
    EXPECT_EQ(uint8_t(raw[0]), 0x1f);
    EXPECT_EQ(uint8_t(raw[1]), 0x8b);
    EXPECT_EQ(uint8_t(raw[3]) & 0x08, 0x08);  // FNAME present
    v.gzTime = uint8_t(raw[4]) | uint8_t(raw[5]) << 8 | uint8_t(raw[6]) << 16 | uint32_t(uint8_t(raw[7])) << 24;
    // The name follows the ten fixed header bytes, and building the string from a char pointer
    // stops at its closing zero byte.
    v.gzName = std::string(raw.c_str() + 10);
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_memory(a, raw.data(), raw.size()), ARCHIVE_OK);
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string data(size_t(archive_entry_size(e)), '\0');
        archive_read_data(a, data.data(), data.size());
        v.entries.emplace_back(archive_entry_pathname(e), archive_entry_size(e), data, archive_format(a),
                               archive_entry_mtime(e));
    }
    archive_read_free(a);
    return v;
}

TEST_F(FileUtilTest, TarThenGzipMakesNamedUstarArchive) {
    std::string a = write("d/b-first.txt", "hello\n");
    // Larger than the 64 KiB buffer Tar reads with, so the contents take more than one read.
    std::string b = write("d/sub/a-second.txt", std::string(100000, 'z'));
    // Modification times are rounded to the second.
    const timespec late[2] = {{0, UTIME_OMIT}, {1700000000, 700000000}};
    // The largest fraction that still rounds down. The two files thus end at 1700000001 and
    // 1700000000; UTIME_OMIT leaves the access times alone.
    const timespec early[2] = {{0, UTIME_OMIT}, {1700000000, 499999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), late, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), early, 0), 0);
    std::string tarPath = root + "/d/2025-01-07.tar";
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means success despite the
    // directory and the missing path.
    ASSERT_FALSE(fileUtil::Tar({a, b, root + "/d/sub", root + "/d/missing.txt"}, tarPath));
    ASSERT_FALSE(fileUtil::Gzip(tarPath, ""));
    auto v = readArchive(tarPath + ".gz");
    EXPECT_EQ(v.gzName, "2025-01-07.tar");
    EXPECT_EQ(v.gzTime, 0u);
    ASSERT_EQ(v.entries.size(), 2u);  // the directory and the missing path are skipped
    EXPECT_EQ(std::get<0>(v.entries[0]), "b-first.txt");
    EXPECT_EQ(std::get<2>(v.entries[0]), "hello\n");
    EXPECT_EQ(std::get<3>(v.entries[0]), ARCHIVE_FORMAT_TAR_USTAR);
    EXPECT_EQ(std::get<4>(v.entries[0]), 1700000001);
    // Entries keep the order of the list and lose their directories, so equal base names from two
    // directories would give two entries of the same name.
    EXPECT_EQ(std::get<0>(v.entries[1]), "a-second.txt");
    EXPECT_EQ(std::get<1>(v.entries[1]), 100000);
    EXPECT_EQ(std::get<4>(v.entries[1]), 1700000000);
}

TEST_F(FileUtilTest, GzipIntoOtherDirectoryAndErrors) {
    std::string src = write("s/x.tar", "abc");
    fs::create_directories(fs::path(root) / "out");
    ASSERT_FALSE(fileUtil::Gzip(src, root + "/out"));
    EXPECT_TRUE(fs::exists(root + "/out/x.tar.gz"));
    // Gzip opens the source before it creates the output, so a missing source leaves no empty .gz
    // behind.
    auto err = fileUtil::Gzip(root + "/none.tar", "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "open " + root + "/none.tar: no such file or directory");
    // Tar does not create the target's directory; opening the target fails.
    EXPECT_TRUE(fileUtil::Tar({src}, root + "/nodir/x.tar"));
}

}  // namespace
