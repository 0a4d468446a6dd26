/*
 * Drains one level's queue into its hourly files. The writer task stays in loop, which takes a
 * batch and has writeBatch join entries for the same file into runs, each written in one go. An
 * exception ends the task; onFault then starts a new one that resumes at next_, so the batch state
 * lives in the object and not on the stack. fileMu_ is held for a whole batch, so a close or path
 * change from another task falls between batches.
 */
#include "tessel/logUtil/impl-localfile/fileLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <thread>

#include "tessel/fileUtil/fileUtil.h"
#include "tessel/promUtil/logEntries.h"
#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/taskUtil/taskUtil.h"

namespace localfile {
namespace {

// MkdirAll: every missing parent, 0777 less the umask; the error names the failing directory.
fileUtil::Error mkdirAll(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fileUtil::ErrnoError("mkdir", dir, ENOTDIR);
    }
    // Parents come first: "Log/2025/1" recurses to "Log/2025" and then "Log", and the mkdir calls
    // run on the way back.
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto err = mkdirAll(dir.substr(0, slash))) return err;
    }
    // Writers of other levels share these directories and may create one after the stat above, so
    // EEXIST is success.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fileUtil::ErrnoError("mkdir", dir, errno);
    return {};
}

bool writeAll(int fd, const char* p, size_t n) {
    // A short write is continued: if 3 of 10 bytes were taken, the next call starts at p + 3 with
    // n = 7.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;  // the entries are lost; nothing to tell the caller
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

fileLog::fileLog(std::string logPath, levelType lv, Clock clock)
    : lv_(lv), clock_(std::move(clock)), logPath_(std::move(logPath)) {}

std::shared_ptr<fileLog> fileLog::newLog(std::string logPath, levelType lv, Clock clock) {
    std::shared_ptr<fileLog> w(new fileLog(std::move(logPath), lv, std::move(clock)));
    // The task holds its own reference, which keeps the writer alive while it runs.
    taskUtil::Go("log " + std::string(localfile::String(lv)), [w] { w->run(); });
    return w;
}

void fileLog::run() {
    try {
        loop();
    } catch (const std::exception& e) {
        onFault(e.what());
    } catch (...) {
        onFault("unknown fault");
    }
}

// Must be called from a catch handler, or there is no current exception to rethrow. The window is
// fixed at its first fault: faults at 0 s and 5 s count together, one at 6 s starts again at 1.
void fileLog::onFault(const std::string& fault) {
    stdLogUtil::Stdout("log file lv: " + std::string(localfile::String(lv_)) + "  err: " + fault);
    auto now = clock_();
    if (now - panicTime_ >= std::chrono::seconds(6)) {
        panicNum_ = 0;
        panicTime_ = now;
    }
    if (++panicNum_ >= 10) std::rethrow_exception(std::current_exception());  // ends the process
    auto self = shared_from_this();
    taskUtil::Go("log " + std::string(localfile::String(lv_)), [self] { self->run(); });
}

void fileLog::loop() {
    for (;;) {
        // After a fault the rest of the old batch is written before more is taken. Done must
        // precede TakeAll, or Pending would not fall to 0 while this task waits for entries.
        if (next_ >= ends_.size()) {
            batch_.clear();
            ends_.clear();
            next_ = 0;
            msgChan_.Done();
            msgChan_.TakeAll(batch_, ends_);
        }
        writeBatch();
    }
}

// Writes the batch from next_ on. Entries that go to the same open file are written
// together; the file is checked before every entry as the size limit demands.
void fileLog::writeBatch() {
    std::lock_guard lk(fileMu_);
    // One time and one target serve the whole batch, even if the hour changes while it is written.
    auto now = clock_();
    FileTarget target = TargetFor(logPath_, lv_, now);
    size_t runFrom = next_;
    try {
        while (next_ < ends_.size()) {
            size_t i = next_++;  // a fault on this entry loses it, and only it
            size_t begin = i == 0 ? 0 : ends_[i - 1];
            size_t len = ends_[i] - begin;
            if (beforeWrite) beforeWrite(std::string_view(batch_).substr(begin, len));
            bool ready = f_ >= 0 && fileName_ == target.name && fileDir_ == target.dir && curWriteSize_ < kMaxFileSize;
            if (!ready) {
                // Entries accepted for the old file must reach it before it is closed or renamed.
                writeRun(runFrom, i);
                runFrom = i;
                if (!checkFileAndLoop(target, now)) {
                    runFrom = i + 1;  // no file: the entry is dropped
                    promUtil::LogEntriesDropped(int(lv_), 1);
                    continue;
                }
            }
            // Counted on acceptance, so the limit check includes entries of the run that are not
            // written yet.
            curWriteSize_ += int64_t(len);
        }
    } catch (...) {
        // For a fault on entry 2, next_ is already 3: entries 0 and 1 are written here and the new
        // task goes on at 3.
        writeRun(runFrom, next_ - 1);
        promUtil::LogEntriesDropped(int(lv_), 1);  // the entry at fault
        throw;
    }
    writeRun(runFrom, next_);
}

void fileLog::writeRun(size_t from, size_t to) {
    if (from >= to) return;
    size_t begin = from == 0 ? 0 : ends_[from - 1];
    bool written = f_ >= 0 && writeAll(f_, batch_.data() + begin, ends_[to - 1] - begin);
    (written ? promUtil::LogEntriesWritten : promUtil::LogEntriesDropped)(int(lv_), to - from);
}

// Makes sure the right file is open, switching a full one; false when no file could be opened.
// Despite the name it does not loop: it runs once for each entry that needs a file.
bool fileLog::checkFileAndLoop(const FileTarget& target, timeUtil::Time now) {
    if (f_ >= 0 && fileName_ == target.name && fileDir_ == target.dir) {
        if (curWriteSize_ >= kMaxFileSize) switchFile(now);
        return f_ >= 0;
    }
    if (target.dir != fileDir_) {
        if (auto err = mkdirAll(target.dir)) stdLogUtil::Println("make dir all is err : " + err.Text());
        fileDir_ = target.dir;
    }
    fileName_ = target.name;
    if (f_ >= 0) {
        ::close(f_);
        f_ = -1;
    }
    createFile();
    return f_ >= 0;
}

// fileName_ stays as it is: the full file is moved away and a new one opened under the same name.
// If the rename fails, the old file is reopened and appended to.
void fileLog::switchFile(timeUtil::Time now) {
    ::close(f_);
    f_ = -1;
    std::string from = JoinClean(fileDir_, {fileName_});
    std::string to = JoinClean(fileDir_, {SwitchName(fileName_, now)});
    if (::rename(from.c_str(), to.c_str()) != 0) {
        // Saved first, since building the message may change errno.
        int e = errno;
        stdLogUtil::Println("rename " + from + " " + to + ": " + fileUtil::ErrnoReason(e));
    }
    createFile();
}

void fileLog::createFile() {
    std::string path = JoinClean(fileDir_, {fileName_});
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0) {
        stdLogUtil::Println("open file is err : " + fileUtil::ErrnoText("open", path, errno));
        return;
    }
    struct stat st;
    // Bytes already in the file count toward the size limit, also after a restart.
    curWriteSize_ = ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
    f_ = fd;
}

void fileLog::CloseFile() {
    std::lock_guard lk(fileMu_);
    if (f_ >= 0) {
        ::close(f_);
        f_ = -1;
    }
}

// The wait polls Pending; after the timeout the file is closed all the same, and a later entry
// opens it again.
void fileLog::Close(bool waitFinish) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (waitFinish && Pending() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            stdLogUtil::Stdout("wait close log file timeout:3s");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    CloseFile();
}

void fileLog::SetLogPath(const std::string& path) {
    std::lock_guard lk(fileMu_);
    logPath_ = path;
}

}  // namespace localfile
