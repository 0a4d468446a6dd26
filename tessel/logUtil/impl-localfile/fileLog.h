// The level writer: one per level, the only task that writes that level's files.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/logUtil/impl-localfile/entryQueue.h"
#include "tessel/logUtil/impl-localfile/layout.h"
#include "tessel/logUtil/impl-localfile/level.h"
#include "tessel/timeUtil/timeUtil.h"

namespace localfile {

using Clock = std::function<timeUtil::Time()>;

class fileLog : public std::enable_shared_from_this<fileLog> {
public:
    static constexpr int64_t kMaxFileSize = 134217728;  // 128 MiB

    /// newLog: a writer with an empty queue and no file; its writer task is running.
    static std::shared_ptr<fileLog> newLog(std::string logPath, levelType lv, Clock clock);

    /// Queues one composed entry (head, message, tail); waits while the queue is full.
    void Push(std::string_view head, std::string_view msg) { msgChan_.Push(head, msg, kEntryTail); }

    /// Closes the open file, waiting first (at most 3 s) for the queued entries when asked.
    void Close(bool waitFinish);
    /// Closes the open file from outside the writer task (day change).
    void CloseFile();
    void SetLogPath(const std::string& path);

    size_t Pending() { return msgChan_.Pending(); }
    bool WaitWritten(std::chrono::milliseconds timeout) { return msgChan_.WaitIdle(timeout); }

    /// Test seam: called with each entry before it is written; a throw is a writer fault.
    std::function<void(std::string_view entry)> beforeWrite;

private:
    fileLog(std::string logPath, levelType lv, Clock clock);
    void run();
    void loop();
    void writeBatch();
    bool checkFileAndLoop(const FileTarget& target, timeUtil::Time now);
    void switchFile(timeUtil::Time now);
    void createFile();
    void writeRun(size_t from, size_t to);
    void onFault(const std::string& fault);

    const levelType lv_;
    const Clock clock_;
    EntryQueue msgChan_;

    // File and bookkeeping: the writer task's, and the closers' under fileMu_.
    std::mutex fileMu_;
    std::string logPath_;
    std::string fileDir_;
    std::string fileName_;
    int f_ = -1;
    int64_t curWriteSize_ = 0;

    // Fault window, touched only by the writer task.
    int panicNum_ = 0;
    timeUtil::Time panicTime_{};

    // The batch taken from the queue; next_ is the first entry not yet handled.
    std::string batch_;
    std::vector<size_t> ends_;
    size_t next_ = 0;
};

}  // namespace localfile
