// Test helper: a log sink that keeps every line it receives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/logUtil/logUtil.h"

namespace testlog {

// Each level's call ends in Add, which formats the text before storing it, so a test compares
// finished lines and not format strings.
class Capture : public logUtil::ILog {
public:
    struct Line { std::string level, text; };
    void CloseLog(bool) override {}
    void DebugLog(std::string_view f, const logUtil::Args& a) override { Add("debug", f, a); }
    void ErrorLog(std::string_view f, const logUtil::Args& a) override { Add("error", f, a); }
    void FatalLog(std::string_view f, const logUtil::Args& a) override { Add("fatal", f, a); }
    void InfoLog(std::string_view f, const logUtil::Args& a) override { Add("info", f, a); }
    void WarnLog(std::string_view f, const logUtil::Args& a) override { Add("warn", f, a); }

    std::vector<Line> Take() {
        std::lock_guard<std::mutex> lk(mu_);
        // The swap under the lock empties the store, so a test can call Take once to drop older
        // lines and again to read its own.
        return std::exchange(lines_, {});
    }

    /// The process-wide capture, registered once.
    static Capture& Get() {
        // Initialisation of a function static runs once even when threads race here, so the sink
        // is not added twice and lines are not doubled.
        static std::shared_ptr<Capture> c = [] {
            auto p = std::make_shared<Capture>();
            logUtil::AddLog(p);
            return p;
        }();
        return *c;
    }

private:
    void Add(const char* lv, std::string_view f, const logUtil::Args& a) {
        std::lock_guard<std::mutex> lk(mu_);
        // Without arguments the text is kept as it stands, so a percent sign in it is not read as
        // a format.
        lines_.push_back({lv, a.empty() ? std::string(f) : fmtUtil::Sprintf(f, a)});
    }
    std::mutex mu_;
    std::vector<Line> lines_;
};

}  // namespace testlog
