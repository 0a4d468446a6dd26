// A sink that records what reaches it, registered once for the whole test program.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tessel/logUtil/logUtil.h"

namespace logUtil::testing {

// Holds its own copy of the format, because the caller's buffer may be reused after the call; of
// the arguments only the count is kept.
struct Call {
    std::string op;
    std::string format;
    size_t args;
};

// Every operation goes through add under the mutex, so lines from several threads can be recorded.
// CloseLog is only recorded, and the sink keeps working afterwards.
class RecordingSink : public ILog {
public:
    void CloseLog(bool) override { add("Close", "", {}); }
    void DebugLog(std::string_view f, const Args& a) override { add("Debug", f, a); }
    void ErrorLog(std::string_view f, const Args& a) override { add("Error", f, a); }
    void FatalLog(std::string_view f, const Args& a) override { add("Fatal", f, a); }
    void InfoLog(std::string_view f, const Args& a) override { add("Info", f, a); }
    void WarnLog(std::string_view f, const Args& a) override { add("Warn", f, a); }

    std::vector<Call> Take() {
        std::lock_guard lk(mu_);
        // Hands over the list and empties it under one lock, so no call is lost or returned twice.
        return std::exchange(calls_, {});
    }

    static RecordingSink& Get() {
        // The static initialiser runs once, so repeated Get calls do not register the sink again
        // and double every record.
        static std::shared_ptr<RecordingSink> sink = [] {
            auto s = std::make_shared<RecordingSink>();
            AddLog(s);
            return s;
        }();
        return *sink;
    }

private:
    void add(const char* op, std::string_view f, const Args& a) {
        std::lock_guard lk(mu_);
        calls_.push_back({op, std::string(f), a.size()});
    }
    std::mutex mu_;
    std::vector<Call> calls_;
};

}  // namespace logUtil::testing
