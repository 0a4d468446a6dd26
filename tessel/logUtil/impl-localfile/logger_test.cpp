/*
 * Runs a Logger against real files and compares their exact bytes, names and sizes. The tests move
 * the clock by hand to reach hour changes, size switches and fault windows. Entries are written by
 * other tasks, so a test flushes before it reads a file or moves the clock, unless it holds a
 * writer back on purpose. The beforeWrite hook serves to slow a writer down or make it fail.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <latch>

#include "tessel/logUtil/impl-localfile/testSupport_test.h"

namespace localfile::testing {
namespace {

TEST_F(LoggerTest, EntryFormatAndFileLayout) {
    logger->InfoLog("abc", {});
    logger->ErrorLog("x=%d", {5});
    logger->WarnLog("100%d done", {});  // no arguments: the text is already the message
    // Level 7 lies outside the five levels, so nothing may be written; the count of three files
    // below confirms it.
    logger->log("nowhere", levelType(7));
    flush();
    auto dir = monthDir(2025, 1);
    EXPECT_EQ(readFile(dir / "2025-01-08-09.info.txt"), entry("2025-01-08 09:15:00", "abc"));
    EXPECT_EQ(readFile(dir / "2025-01-08-09.error.txt"), entry("2025-01-08 09:15:00", "x=5"));
    EXPECT_EQ(readFile(dir / "2025-01-08-09.warn.txt"), entry("2025-01-08 09:15:00", "100%d done"));
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 3u);
    struct stat st;
    ASSERT_EQ(::stat((dir / "2025-01-08-09.info.txt").c_str(), &st), 0);
    // The umask can only be read by setting it, so it is put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The file is opened with 0777 and the system clears the umask bits: a umask of 022 leaves
    // 0755.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST_F(LoggerTest, MultiLineMessageAndHourChange) {
    logger->DebugLog("line1\nline2", {});
    flush();
    // Moved only after the flush, as the writer picks the file by the time at which it handles a
    // batch.
    setNow(LocalTime(2025, 1, 8, 10, 0, 0));
    logger->DebugLog("later", {});
    flush();
    auto dir = monthDir(2025, 1);
    EXPECT_EQ(readFile(dir / "2025-01-08-09.debug.txt"), entry("2025-01-08 09:15:00", "line1\nline2"));
    EXPECT_EQ(readFile(dir / "2025-01-08-10.debug.txt"), entry("2025-01-08 10:00:00", "later"));
}

TEST_F(LoggerTest, FileTimeIsWhenTheWriterHandlesTheEntry) {
    setNow(LocalTime(2025, 1, 8, 9, 59, 59));
    // The batch with "hold" has already fixed its target at 09:59:59. "late" waits in the queue
    // and is taken with the next batch, after the clock has moved.
    auto release = holdWriter(levelType::Info);
    logger->InfoLog("late", {});  // logged at 09:59:59, handled at 10:00:00
    setNow(LocalTime(2025, 1, 8, 10, 0, 0));
    release.set_value();
    flush();
    auto dir = monthDir(2025, 1);
    EXPECT_EQ(readFile(dir / "2025-01-08-09.info.txt"), entry("2025-01-08 09:59:59", "hold"));
    // The file is that of 10 o'clock, while the head keeps the time of the call.
    EXPECT_EQ(readFile(dir / "2025-01-08-10.info.txt"), entry("2025-01-08 09:59:59", "late"));
}

TEST_F(LoggerTest, SwitchesAFullFileAndCountsExistingBytes) {
    setNow(LocalTime(2025, 1, 8, 9, 41, 7, 250));
    auto dir = monthDir(2025, 1);
    fs::create_directories(dir);
    auto full = dir / "2025-01-08-09.info.txt";
    {
        std::ofstream(full) << "";
    }
    // Extends the file to 134217727 bytes without writing them, one byte below the limit, so one
    // more entry is still accepted.
    ASSERT_EQ(::truncate(full.c_str(), fileLog::kMaxFileSize - 1), 0);  // sparse
    logger->InfoLog("a", {});  // appended after the existing bytes: the file now passes the limit
    flush();
    logger->InfoLog("b", {});  // the next entry moves the full file aside
    flush();
    // 250 ms shows as .25 in the name.
    auto moved = dir / "2025-01-08-09.info.txt.09-41-07.25.txt";
    ASSERT_TRUE(fs::exists(moved));
    std::string a = entry("2025-01-08 09:41:07", "a");
    // Entry "a" has 82 bytes: 25 of head, 1 of message and 56 of tail. The moved file is therefore
    // larger than the limit by 81 bytes.
    EXPECT_EQ(fs::file_size(moved), uint64_t(fileLog::kMaxFileSize - 1 + a.size()));
    EXPECT_EQ(readFile(full), entry("2025-01-08 09:41:07", "b"));
}

TEST_F(LoggerTest, SwitchNameDropsTrailingZeros) {
    EXPECT_EQ(SwitchName("n.txt", LocalTime(2025, 1, 8, 9, 41, 7, 0)), "n.txt.09-41-07.txt");
    // Only trailing zeros go; the leading ones stay, or 5 ms would read as half a second.
    EXPECT_EQ(SwitchName("n.txt", LocalTime(2025, 1, 8, 9, 41, 7, 5)), "n.txt.09-41-07.005.txt");
    EXPECT_EQ(SwitchName("n.txt", LocalTime(2025, 1, 8, 23, 0, 0, 120)), "n.txt.23-00-00.12.txt");
}

TEST_F(LoggerTest, RestartAppendsToTheHourFile) {
    auto file = monthDir(2025, 1) / "2025-01-08-09.error.txt";
    touch(file, "before restart\n");
    logger->ErrorLog("after", {});
    flush();
    // The earlier text must survive in front, which holds because the file is opened for
    // appending.
    EXPECT_EQ(readFile(file), "before restart\n" + entry("2025-01-08 09:15:00", "after"));
}

TEST_F(LoggerTest, OpenFailureLosesEntriesUntilTheFileCanBeOpened) {
    auto file = monthDir(2025, 1) / "2025-01-08-09.warn.txt";
    fs::create_directories(file);  // a directory where the file should be
    ::testing::internal::CaptureStderr();
    logger->WarnLog("lost1", {});
    // Flushing after each entry puts them in separate batches, so each makes its own failed
    // attempt to open the file and prints its own message.
    flush();
    logger->WarnLog("lost2", {});
    flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string line = "open file is err : open " + file.string() + ": is a directory\n";
    // Each message has a 20-byte prefix: 10 for the date, 8 for the time and 2 spaces.
    EXPECT_EQ(err.size(), 2 * (20 + line.size())) << err;
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err[4], '/');  // YYYY/MM/DD HH:MM:SS prefix
    // With the obstacle gone the next entry opens the file; the two lost ones are not written
    // later.
    fs::remove(file);
    logger->WarnLog("kept", {});
    flush();
    EXPECT_EQ(readFile(file), entry("2025-01-08 09:15:00", "kept"));
}

TEST_F(LoggerTest, FullQueueMakesTheCallerWaitAndLevelsStayIndependent) {
    auto release = holdWriter(levelType::Debug);
    // "hold" has left the queue and is in flight, so it takes no place: exactly kCapacity entries
    // fit, and the one after them must wait.
    for (size_t i = 0; i < EntryQueue::kCapacity; ++i) logger->DebugLog("q", {});
    auto blocked = std::async(std::launch::async, [&] { logger->DebugLog("one more", {}); });
    // A timeout here is the expected result: the call is still blocked in Push.
    EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
    // Another level is written meanwhile.
    logger->ErrorLog("error goes through", {});
    EXPECT_TRUE(logger->Writer(levelType::Error).WaitWritten(5s));
    EXPECT_EQ(readFile(monthDir(2025, 1) / "2025-01-08-09.error.txt"), entry("2025-01-08 09:15:00", "error goes through"));
    release.set_value();
    EXPECT_EQ(blocked.wait_for(10s), std::future_status::ready);
    flush();
    std::string debug = readFile(monthDir(2025, 1) / "2025-01-08-09.debug.txt");
    // entry("") leaves out the time stamp, hence 19 more bytes for each entry. The sum is 85 for
    // "hold", 10240 times 82 for "q" and 89 for "one more".
    EXPECT_EQ(debug.size(), entry("", "hold").size() + 19 + EntryQueue::kCapacity * (entry("", "q").size() + 19) +
                                entry("", "one more").size() + 19);
}

TEST_F(LoggerTest, ClosingFromOutsideNeverCutsAnEntry) {
    const int threads = 4, perThread = 3000;
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        while (!stop) {
            // CloseFile takes the lock that writeBatch holds for a whole batch, so a close can
            // fall between batches but not inside an entry.
            logger->Writer(levelType::Info).CloseFile();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) logger->InfoLog("t%d-%d", {t, i});
        });
    for (auto& t : loggers) t.join();
    flush();
    stop = true;
    closer.join();
    std::string text = readFile(monthDir(2025, 1) / "2025-01-08-09.info.txt");
    std::string one = entry("2025-01-08 09:15:00", "t0-0");
    // Every entry whole: the file is exactly the entries, each in its format.
    size_t count = 0, pos = 0;
    const std::string tail = "\n" + std::string(54, '-') + "\n";
    while (pos < text.size()) {
        // 25 is the length of the head, line end included.
        ASSERT_EQ(text.compare(pos, 25, "2025-01-08 09:15:00---->\n"), 0) << "at " << pos;
        // No message contains the tail, so the first match ends this entry.
        size_t end = text.find(tail, pos);
        ASSERT_NE(end, std::string::npos);
        pos = end + tail.size();
        ++count;
    }
    // 4 threads with 3000 entries each make 12000, so none is lost or doubled.
    EXPECT_EQ(count, size_t(threads * perThread));
}

TEST_F(LoggerTest, CloseLogWaitsForQueuedEntries) {
    std::atomic<int> slow{0};
    logger->Writer(levelType::Fatal).beforeWrite = [&](std::string_view) {
        std::this_thread::sleep_for(1ms);
        ++slow;
    };
    // Fifty entries at about 1 ms each stay far below the 3 s after which Close gives up.
    for (int i = 0; i < 50; ++i) logger->FatalLog("f%d", {i});
    logger->CloseLog(true);
    EXPECT_EQ(slow.load(), 50);
    EXPECT_EQ(logger->Writer(levelType::Fatal).Pending(), 0u);
    // The writer goes on after a close: the next entry opens the file again.
    logger->FatalLog("after close", {});
    flush();
    std::string text = readFile(monthDir(2025, 1) / "2025-01-08-09.fatal.txt");
    EXPECT_NE(text.find("f49\n"), std::string::npos);
    EXPECT_NE(text.find("after close\n"), std::string::npos);
}

TEST_F(LoggerTest, WriterFaultLosesOnlyThatEntryAndRestarts) {
    logger->Writer(levelType::Error).beforeWrite = [](std::string_view e) {
        if (e.find("BOOM") != std::string_view::npos) throw std::runtime_error("boom");
    };
    ::testing::internal::CaptureStdout();
    logger->ErrorLog("before", {});
    logger->ErrorLog("BOOM", {});
    logger->ErrorLog("after", {});
    // The faulty batch stays in flight until the restarted task has finished it, so "after" is
    // waited for as well.
    flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "log file lv: error  err: boom\n");
    std::string text = readFile(monthDir(2025, 1) / "2025-01-08-09.error.txt");
    // The result does not depend on how the three entries fall into batches, as a fault costs only
    // the entry it hits.
    EXPECT_EQ(text, entry("2025-01-08 09:15:00", "before") + entry("2025-01-08 09:15:00", "after"));
}

TEST_F(LoggerTest, TenthFaultInOneWindowEndsTheProcess) {
    // The threadsafe style runs the test anew in a fresh process. A plain fork would copy only the
    // calling thread, leaving the child without writer tasks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The clock stands still, so all ten faults fall into one window. If the process survived them
    // it would exit with 0, which EXPECT_DEATH reports as a failure.
    EXPECT_DEATH(
        {
            fs::remove_all(root);  // the dying child never reaches TearDown; nothing is written here
            logger->Writer(levelType::Warn).beforeWrite = [](std::string_view) { throw std::runtime_error("bad"); };
            for (int i = 0; i < 10; ++i) logger->WarnLog("w", {});
            std::this_thread::sleep_for(5s);
            std::exit(0);
        },
        "");
}

TEST_F(LoggerTest, FaultsSpreadOverWindowsKeepTheWriterAlive) {
    std::atomic<int> faults{0};
    logger->Writer(levelType::Warn).beforeWrite = [&](std::string_view e) {
        if (e.find("bad") != std::string_view::npos) {
            ++faults;
            throw std::runtime_error("bad");
        }
    };
    ::testing::internal::CaptureStdout();
    auto start = LocalTime(2025, 1, 8, 9, 15, 0);
    for (int i = 0; i < 12; ++i) {
        // i / 9 is 0 for i from 0 to 8 and 1 from 9 on. The tenth fault thus comes exactly 6 s
        // after the window began, and the count restarts: nine faults, then three.
        setNow(start + std::chrono::seconds(6 * (i / 9)));  // nine faults, then a new window
        logger->WarnLog("bad", {});
        flush();
    }
    logger->WarnLog("alive", {});
    flush();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(faults.load(), 12);
    // The last entry is written after twelve faults, so the writer was restarted each time.
    EXPECT_NE(readFile(monthDir(2025, 1) / "2025-01-08-09.warn.txt").find("alive"), std::string::npos);
}

}  // namespace
}  // namespace localfile::testing
