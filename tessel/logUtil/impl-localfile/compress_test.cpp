/*
 * Drives the logger across day changes and checks what becomes of the previous day's files. Most
 * tests set a fake clock, write an entry and flush, then poll the disk, because the packing runs
 * in a background task. Its end is recognised by the .tar.gz being there and the .tar being gone,
 * since the .tar is deleted last. The archives are then read back with libarchive to compare names
 * and contents. The final test uses no fake clock of its own but starts this same binary again
 * under libfaketime.
 */
#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tessel/logUtil/impl-localfile/testSupport_test.h"

extern char** environ;

namespace localfile::testing {
namespace {

struct Archived {
    std::string name;
    std::string data;
};

// Reads the whole archive into memory, entries in stored order. If the file cannot be opened, the
// failure is recorded and the list comes back empty.
std::vector<Archived> readTarGz(const fs::path& p) {
    std::vector<Archived> out;
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_filename(a, p.c_str(), 65536), ARCHIVE_OK) << p;
    archive_entry* e;
    // Ends at the end of the archive and equally on a read error, so callers should check the
    // number or names of the entries.
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        // The size comes from the entry's header, so one read takes the whole content.
        std::string data(size_t(archive_entry_size(e)), '\0');
        archive_read_data(a, data.data(), data.size());
        out.push_back({archive_entry_pathname(e), data});
    }
    archive_read_free(a);
    return out;
}

std::vector<std::string> names(const std::vector<Archived>& v) {
    std::vector<std::string> n;
    for (auto& a : v) n.push_back(a.name);
    return n;
}

using CompressTest = LoggerTest;

// Standard output into a file that can be read while background tasks still print.
class StdoutToFile {
public:
    explicit StdoutToFile(std::string path) : path_(std::move(path)) {
        // Text buffered so far belongs to the old output and must leave before the descriptor is
        // switched.
        std::fflush(stdout);
        // Keeps a second descriptor to the real output, which the destructor puts back.
        saved_ = ::dup(STDOUT_FILENO);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        // Flushed before the switch back, so that buffered text still ends up in the file.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    std::string Text() { return readFile(path_); }

private:
    std::string path_;
    int saved_;
};

// Follows one logger through two day changes, then lets a second logger start on the same day.
TEST_F(CompressTest, FirstEntryOfADayPacksThePreviousDay) {
    auto jan = monthDir(2025, 1);
    touch(jan / "2025-01-06-10.info.txt", "older day");
    setNow(LocalTime(2025, 1, 7, 23, 0, 0));
    // A new logger has handled no day yet, so its first entry counts as a day change even in the
    // middle of running.
    logger->InfoLog("on the 7th", {});  // first entry after start: packs the 6th
    logger->ErrorLog("error on the 7th", {});
    flush();
    ASSERT_TRUE(eventually([&] { return fs::exists(jan / "2025-01-06.tar.gz") && !fs::exists(jan / "2025-01-06.tar"); }));
    EXPECT_FALSE(fs::exists(jan / "2025-01-06-10.info.txt"));
    // Three more files for the 7th: one with a longer name, one in a subfolder and one that does
    // not end in txt. The first two must be packed, the third left alone.
    touch(jan / "2025-01-07-09.info.txt.09-41-07.25.txt", "switched");
    touch(jan / "sub/2025-01-07-05.debug.txt", "below");
    touch(jan / "2025-01-07-other.log", "not txt");

    setNow(LocalTime(2025, 1, 8, 0, 0, 1));
    logger->InfoLog("on the 8th", {});
    flush();
    auto archive = jan / "2025-01-07.tar.gz";
    ASSERT_TRUE(eventually([&] { return fs::exists(archive) && !fs::exists(jan / "2025-01-07.tar"); }));
    auto entries = readTarGz(archive);
    // The folder's own files come first, by name, then those of the subfolder. In one flat sorted
    // list the 05 file would lead.
    EXPECT_EQ(names(entries), (std::vector<std::string>{"2025-01-07-09.info.txt.09-41-07.25.txt",
                                                         "2025-01-07-23.error.txt", "2025-01-07-23.info.txt",
                                                         "2025-01-07-05.debug.txt"}));
    // Position 2 is the info file of hour 23. Its full content shows that the entry was on disk
    // before the file was packed.
    EXPECT_EQ(entries[2].data, entry("2025-01-07 23:00:00", "on the 7th"));
    EXPECT_FALSE(fs::exists(jan / "2025-01-07-23.info.txt"));
    EXPECT_FALSE(fs::exists(jan / "sub/2025-01-07-05.debug.txt"));
    EXPECT_TRUE(fs::exists(jan / "2025-01-07-other.log"));
    EXPECT_EQ(readFile(jan / "2025-01-08-00.info.txt"), entry("2025-01-08 00:00:01", "on the 8th"));

    // A restart on the same day finds the archive and leaves everything as it is.
    touch(jan / "2025-01-07-22.warn.txt", "late copy");
    // Shares the test's clock but none of the first logger's state, so the check for the previous
    // day runs once more and has to stop at the existing archive.
    auto restarted = NewLogger([this] { return timeUtil::Time(timeUtil::Time::duration(now.load())); });
    restarted->SetLogPath(logRoot);
    restarted->InfoLog("restarted", {});
    ASSERT_TRUE(restarted->WaitWritten(5s));
    // There is no event to wait for when nothing should happen, so the background task is simply
    // given time.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(fs::exists(jan / "2025-01-07-22.warn.txt"));
    EXPECT_EQ(readTarGz(archive).size(), 4u);
}

// Packing on the 1st has to step back into another month's folder, while the new entry goes into
// February's.
TEST_F(CompressTest, MonthChangeLooksInThePreviousMonth) {
    touch(monthDir(2025, 1) / "2025-01-31-23.info.txt", "last of january");
    setNow(LocalTime(2025, 2, 1, 8, 0, 0));
    logger->InfoLog("february", {});
    flush();
    auto archive = monthDir(2025, 1) / "2025-01-31.tar.gz";
    ASSERT_TRUE(eventually([&] { return fs::exists(archive) && !fs::exists(monthDir(2025, 1) / "2025-01-31.tar"); }));
    EXPECT_EQ(names(readTarGz(archive)), std::vector<std::string>{"2025-01-31-23.info.txt"});
    EXPECT_TRUE(fs::exists(monthDir(2025, 2) / "2025-02-01-08.info.txt"));
}

TEST_F(CompressTest, NothingToPackMakesNothing) {
    ::testing::internal::CaptureStdout();
    logger->InfoLog("no yesterday", {});
    flush();
    std::this_thread::sleep_for(200ms);
    // Having no files for the previous day is no error, so nothing may be printed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    for (auto& e : fs::directory_iterator(monthDir(2025, 1)))
        EXPECT_EQ(e.path().filename().string().find(".tar"), std::string::npos) << e.path();
}

TEST_F(CompressTest, FailedPackingKeepsTheTextFiles) {
    auto jan = monthDir(2025, 1);
    touch(jan / "2025-01-07-10.info.txt", "keep me");
    // A directory of that name makes the Tar step fail with a known message.
    fs::create_directories(jan / "2025-01-07.tar");  // the tar file cannot be created
    StdoutToFile captured(root + "/stdout.txt");
    logger->InfoLog("day change", {});
    flush();
    std::string out;
    // The Gzip message is printed after the Tar one, so once it is there the text checked below is
    // complete.
    ASSERT_TRUE(eventually([&] { return (out = captured.Text()).find("Gzip err:") != std::string::npos; })) << out;
    EXPECT_NE(out.find("logUtil.compress.fileUtil.Tar err:open " + (jan / "2025-01-07.tar").string() + ": is a directory\n"),
              std::string::npos) << out;
    // With either step failed, the deletion of the text files is never reached.
    EXPECT_TRUE(fs::exists(jan / "2025-01-07-10.info.txt"));
    EXPECT_FALSE(fs::exists(jan / "2025-01-07.tar.gz"));
}

// Eight threads log the first entry of a day together, and one of them may start the packing.
TEST_F(CompressTest, ConcurrentFirstEntriesStartOneCompression) {
    auto jan = monthDir(2025, 1);
    // Hours 00, 01 and 02 of the day before; these three are all the archive may hold.
    for (int h = 0; h < 3; ++h) touch(jan / ("2025-01-07-0" + std::to_string(h) + ".info.txt"), "x");
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] { logger->log("racer " + std::to_string(t), levelType(t % kLevelCount)); });
    for (auto& t : ts) t.join();
    flush();
    auto archive = jan / "2025-01-07.tar.gz";
    ASSERT_TRUE(eventually([&] { return fs::exists(archive) && !fs::exists(jan / "2025-01-07.tar"); }));
    EXPECT_EQ(readTarGz(archive).size(), 3u);
}

// A real process across a faked local midnight: libfaketime moves its wall clock.
TEST(CompressAcrossMidnight, ChildProcessArchivesTheDayBefore) {
    // The same test body plays both parts: the variable is set only in the process started below,
    // and its value is the working folder.
    const char* child = std::getenv("LOCALFILE_MIDNIGHT_CHILD");
    if (child) {
        // The child: log before and after midnight, then wait for the archive.
        auto logger = NewLogger();
        logger->SetLogPath(std::string(child) + "/LOG");
        logger->InfoLog("before midnight", {});
        // The entry has to be on disk under the old date before the clock passes midnight.
        logger->WaitWritten(5s);
        // The steady clock is left unfaked by the environment below, so the time limits count real
        // seconds.
        auto start = std::chrono::steady_clock::now();
        // The faked clock starts at 23:59:58, so this takes about two seconds; the limit ends the
        // wait if the date never changes.
        while (timeUtil::Local(std::chrono::system_clock::now()).tm_mday == 7 &&
               std::chrono::steady_clock::now() - start < 10s)
            std::this_thread::sleep_for(50ms);
        logger->InfoLog("after midnight", {});
        logger->WaitWritten(5s);
        fs::path jan = fs::path(child) / "LOG/2025/1";
        // Leaves after 20 seconds even without an archive; the parent's checks then report what is
        // missing.
        while (!(fs::exists(jan / "2025-01-07.tar.gz") && !fs::exists(jan / "2025-01-07.tar")) &&
               std::chrono::steady_clock::now() - start < 20s)
            std::this_thread::sleep_for(50ms);
        // Ends the child here, so it cannot run on into the parent's part and start another
        // process.
        std::exit(0);
    }
    const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!fs::exists(lib)) GTEST_SKIP() << "libfaketime is not installed (scripts/deps.sh installs it)";
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/localfile_midnight_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The link gives the path of the running test binary, which is started again as the child.
    std::string self = fs::read_symlink("/proc/self/exe");
    // The child gets these variables and inherits no others. POSIX zones count westward, so CST-8
    // is eight hours ahead of UTC, with no summer time.
    std::vector<std::string> env = {"LD_PRELOAD=" + std::string(lib), "FAKETIME=@2025-01-07 23:59:58",
                                    "FAKETIME_DONT_FAKE_MONOTONIC=1", "FAKETIME_NO_CACHE=1", "TZ=CST-8",
                                    "LOCALFILE_MIDNIGHT_CHILD=" + dir};
    std::vector<std::string> args = {self, "--gtest_filter=CompressAcrossMidnight.*"};
    // Holds pointers into the strings of args and env, so those must not change before the spawn.
    // Both lists need a closing null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Needs a normal exit with status 0; a child killed by a signal fails here too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    fs::path jan = fs::path(dir) / "LOG/2025/1";
    auto entries = readTarGz(jan / "2025-01-07.tar.gz");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "2025-01-07-23.info.txt");
    // The 25 characters are 19 for date and time, 5 for the arrow and 1 for the line break.
    EXPECT_EQ(entries[0].data.substr(0, 25), "2025-01-07 23:59:58---->\n");
    EXPECT_NE(entries[0].data.find("before midnight"), std::string::npos);
    EXPECT_FALSE(fs::exists(jan / "2025-01-07-23.info.txt"));
    EXPECT_FALSE(fs::exists(jan / "2025-01-07.tar"));
    EXPECT_NE(readFile(jan / "2025-01-08-00.info.txt").find("after midnight"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace localfile::testing
