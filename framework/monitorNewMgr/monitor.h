// The monitor loop: runs the registered checks every interval and reports each outcome,
// signed, to the monitor center by form post.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/monitorNewMgr/monitorModel.h"
#include "tessel/errorUtil/error.h"

namespace monitorNewMgr {

/// A check's outcome: none when it passed, else a Refused error with its text.
using Error = errorUtil::Error;
/// A check function. It must not call RegisterMonitorFunc (the list lock is held while it runs).
using MonitorFunc = std::function<Error()>;

class Monitor : public std::enable_shared_from_this<Monitor> {
public:
    static constexpr int kPostTimeoutSeconds = 30;

    Monitor(std::string remoteURL, std::chrono::milliseconds interval);

    /// Appends f; waits while a pass is running.
    void RegisterMonitorFunc(MonitorFunc f);
    /// Sets the sender's identity. Until group id, project id and secret are all set nothing is sent.
    void SetParam(Params params);
    /// Where reports go; meant for start-up, before the loop runs.
    void SetRemoteURL(std::string url);

    /// Starts the loop as its own task. A fault inside a pass ends the loop after it is logged.
    void StartLoop();
    /// One pass: every check in registration order, each outcome reported. Faults propagate.
    void RunPass();

private:
    void runLoop();
    void report(int code, const std::string& content);

    std::chrono::milliseconds monitorInterval_;
    std::string remoteURL_;
    Params params_;
    std::mutex monitorFuncMutex_;  // held for a whole pass
    std::vector<MonitorFunc> monitorFuncList_;
    bool isWarning_ = false;  // the missing-parameter warning was logged; used by the loop task only
};

}  // namespace monitorNewMgr
