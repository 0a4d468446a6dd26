// The day change: the first entry of each local day closes every level's file and packs
// the previous day's files into <root>/<year>/<month>/<YYYY-MM-DD>.tar.gz.
#include <exception>

#include "tessel/fileUtil/fileUtil.h"
#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/logUtil/impl-localfile/logger.h"
#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/taskUtil/taskUtil.h"

namespace localfile {

// On an ordinary entry this costs one atomic load. When several entries race at a day change, only
// the one that gets true from preCompress starts the task.
void Logger::checkCompress(int64_t today) {
    if (today == preCompressDate_.load(std::memory_order_acquire)) return;
    if (!preCompress(today)) return;
    // The captured pointer keeps the logger alive until the task ends; the logger must therefore
    // be owned by a shared_ptr.
    auto self = shared_from_this();
    taskUtil::Go("log compress", [self] { self->doCompress(); });
}

bool Logger::preCompress(int64_t today) {
    std::lock_guard lk(compressLock_);
    if (today == preCompressDate_.load(std::memory_order_relaxed)) return false;  // another task handled it
    // Must come before the store: once the new date is visible, other entries skip the lock and go
    // on at once.
    closeLogFile();
    preCompressDate_.store(today, std::memory_order_release);
    return true;
}

void Logger::closeLogFile() {
    for (auto& w : loggerMap_) w->CloseFile();
}

// Runs in the background, so faults are printed here and nothing is thrown out of the task.
void Logger::doCompress() {
    try {
        std::tm d = timeUtil::Local(clock_());
        // mktime puts an out-of-range day right: on 1 February the day becomes 0, which is 31
        // January, and the path below leads to 2025/1. Going by date and not by 24 hours also
        // holds on days when the clocks change.
        d.tm_mday -= 1;  // same clock time on the previous date
        d.tm_isdst = -1;
        auto day = std::chrono::system_clock::from_time_t(std::mktime(&d));
        std::string date = timeUtil::Format(day, "yyyy-MM-dd");
        std::tm dl = timeUtil::Local(day);
        std::string monthDir = JoinClean(root(), {std::to_string(dl.tm_year + 1900), std::to_string(dl.tm_mon + 1)});
        std::string tarPath = JoinClean(monthDir, {fmtUtil::Format("%s.tar", date)});
        std::string archivePath = JoinClean(monthDir, {fmtUtil::Format("%s.tar.gz", date)});

        auto [archived, statErr] = fileUtil::IsFileExists(archivePath);
        // The day was packed before, for example ahead of a restart.
        if (archived && !statErr) return;

        auto [files, listErr] = fileUtil::GetFileList2(monthDir, date, "txt");
        if (listErr) {
            stdLogUtil::Stdout(fmtUtil::Format("logUtil.compress.fileUtil.GetFileList2 err:%s", listErr.Text()));
            return;
        }
        if (files.empty()) return;

        auto tarErr = fileUtil::Tar(files, tarPath);
        if (tarErr) stdLogUtil::Stdout(fmtUtil::Format("logUtil.compress.fileUtil.Tar err:%s", tarErr.Text()));
        // Runs even when Tar failed, so both errors can be printed before the cleanup below.
        auto gzErr = fileUtil::Gzip(tarPath, "");
        if (gzErr) stdLogUtil::Stdout(fmtUtil::Format("logUtil.compress.fileUtil.Gzip err:%s", gzErr.Text()));

        if (tarErr || gzErr) {
            // The text files stay; an incomplete archive must not pass for the day's archive.
            fileUtil::DeleteFile(archivePath);
            fileUtil::DeleteFile(tarPath);
            return;
        }
        // The texts go only after both steps succeeded, and the tar file goes last.
        for (const auto& f : files) fileUtil::DeleteFile(f);
        fileUtil::DeleteFile(tarPath);
    } catch (const std::exception& e) {
        stdLogUtil::Stdout(e.what());
    } catch (...) {
        stdLogUtil::Stdout("unknown fault");
    }
}

}  // namespace localfile
