/*
 * Forwards free functions to one Monitor built on first use, so checks and identity may be
 * registered before Start.
 */
#include "framework/monitorNewMgr/monitorNewMgr.h"

#include <atomic>

namespace monitorNewMgr {

namespace {

constexpr std::chrono::seconds kMonitorInterval{10};

Monitor& instance() {
    static auto m = std::make_shared<Monitor>(std::string(kDefaultRemoteURL), kMonitorInterval);
    return *m;
}

}  // namespace

void Start(std::string_view remoteURL) {
    static std::atomic<bool> started{false};
    // exchange returns the old value, so of several concurrent callers just one gets past this
    // line.
    if (started.exchange(true)) return;
    // The address is set before the loop's task exists.
    instance().SetRemoteURL(std::string(remoteURL.empty() ? kDefaultRemoteURL : remoteURL));
    instance().StartLoop();
}

void RegisterMonitorFunc(MonitorFunc f) { instance().RegisterMonitorFunc(std::move(f)); }

void SetParam(Params params) { instance().SetParam(std::move(params)); }

}  // namespace monitorNewMgr
