// Tests only: a log sink that keeps every line, registered once per test program.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/logUtil/logUtil.h"

namespace captureLog {

struct Line {
    logUtil::LogType level;
    std::string text;
};

class CaptureLog : public logUtil::ILog {
public:
    void CloseLog(bool) override {}
    void DebugLog(std::string_view f, const logUtil::Args& a) override { add(logUtil::LogType::Debug, f, a); }
    void ErrorLog(std::string_view f, const logUtil::Args& a) override { add(logUtil::LogType::Error, f, a); }
    void FatalLog(std::string_view f, const logUtil::Args& a) override { add(logUtil::LogType::Fatal, f, a); }
    void InfoLog(std::string_view f, const logUtil::Args& a) override { add(logUtil::LogType::Info, f, a); }
    void WarnLog(std::string_view f, const logUtil::Args& a) override { add(logUtil::LogType::Warn, f, a); }

    std::vector<Line> Lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    void Clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }

private:
    void add(logUtil::LogType level, std::string_view f, const logUtil::Args& a) {
        std::lock_guard lk(mu_);
        lines_.push_back({level, a.empty() ? std::string(f) : fmtUtil::Sprintf(f, a)});
    }
    std::mutex mu_;
    std::vector<Line> lines_;
};

/// The process's capturing sink, registered on first use and emptied by each caller that wants a fresh start.
inline CaptureLog& Sink() {
    static std::shared_ptr<CaptureLog> sink = [] {
        auto s = std::make_shared<CaptureLog>();
        logUtil::AddLog(s);
        return s;
    }();
    return *sink;
}

}  // namespace captureLog
