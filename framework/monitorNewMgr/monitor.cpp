/*
 * Runs registered checks at intervals and posts each outcome to a remote address as a JSON record
 * in a form field. The loop task sleeps, then runs a pass; the pass calls the checks in
 * registration order and hands each result to the report step, which builds the record, sends it
 * and logs what went wrong. One mutex guards the check list, the identity and the address.
 */
#include "framework/monitorNewMgr/monitor.h"

#include <ctime>
#include <exception>
#include <thread>
#include <utility>

#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/taskUtil/taskUtil.h"
#include "tessel/webUtil/post.h"

namespace monitorNewMgr {

Monitor::Monitor(std::string remoteURL, std::chrono::milliseconds interval)
    : monitorInterval_(interval), remoteURL_(std::move(remoteURL)) {
    monitorFuncList_.reserve(4);
}

void Monitor::RegisterMonitorFunc(MonitorFunc f) {
    std::lock_guard lk(monitorFuncMutex_);
    monitorFuncList_.push_back(std::move(f));
}

void Monitor::SetParam(Params params) {
    std::lock_guard lk(monitorFuncMutex_);
    params_ = std::move(params);
}

void Monitor::SetRemoteURL(std::string url) {
    std::lock_guard lk(monitorFuncMutex_);
    remoteURL_ = std::move(url);
}

void Monitor::StartLoop() {
    // The Monitor must already be owned by a shared_ptr, or shared_from_this throws. The captured
    // copy keeps the object alive for as long as the loop runs.
    auto self = shared_from_this();
    taskUtil::Go("monitorNewMgr", [self] { self->runLoop(); });
}

void Monitor::runLoop() {
    // The pause comes before each pass, so passes start interval + previous pass duration apart.
    try {
        for (;;) {
            std::this_thread::sleep_for(monitorInterval_);
            RunPass();
        }
    } catch (const std::exception& e) {
        // The try encloses the loop, so an exception from a pass is logged and ends the task; an
        // error that a check returns does not.
        logUtil::fileOnly::LogUnknownError(anyUtil::Any(e.what()));
    } catch (...) {
        logUtil::fileOnly::LogUnknownError(anyUtil::Any("unknown fault"));
    }
}

void Monitor::RunPass() {
    // Held for the whole pass, posts included: report reads params_ and remoteURL_ without
    // locking, and setters on other threads wait until the pass ends.
    std::lock_guard lk(monitorFuncMutex_);
    // Passing checks are reported too, with code 0 and no text, so three checks mean three reports
    // a pass.
    for (const auto& check : monitorFuncList_) {
        if (Error err = check())
            report(-99, fmtUtil::Format("监控方法实际调用错误:%s", err.Text()));
        else
            report(0, "");
    }
}

void Monitor::report(int code, const std::string& content) {
    // 1. Without an identity nothing can be signed: say so once.
    if (params_.groupId.empty() || params_.projectId.empty() || params_.groupSecret.empty()) {
        // Later calls without an identity return silently, as the flag is not reset here.
        if (!isWarning_) {
            logUtil::fileOnly::WarnLog("monitorNewMgr没有初始化参数,请调用SetParam进行初始化");
            isWarning_ = true;
        }
        return;
    }

    // 2-5. One timestamp for the signature and the record.
    const int64_t timestamp = int64_t(std::time(nullptr));
    const std::string body = ToJson(newMonitorModel(code, params_, content, timestamp));

    // 6. One form field; a fresh connection bounded by the time limit.
    const webUtil::Header header = webUtil::GetFormHeader();
    auto transport = webUtil::GetTimeoutTransport(webUtil::NewTransport(), kPostTimeoutSeconds);
    auto r = webUtil::PostMapData(remoteURL_, {{"MonitorModel", body}}, &header, transport);

    // 7. Judge the reply; failures are logged and forgotten.
    if (r.err) {
        logUtil::fileOnly::ErrorLog(fmtUtil::Format("MonitorModel:，错误信息为：%s", r.err.Text()));
        return;
    }
    if (r.statusCode != 200) {
        logUtil::fileOnly::ErrorLog(fmtUtil::Format("MonitorReport:%d is wrong", r.statusCode));
        return;
    }
    // Only a 200 reply that came without a transport error gets this far.
    auto reply = DecodeReportResponse(r.result);
    if (!reply.Ok()) {
        logUtil::fileOnly::ErrorLog(
                fmtUtil::Format("json.Unmarshal(reportResponseObj),  result:%s  err：%s", r.result, reply.Err().Text()));
        return;
    }
    // An empty ResultStatus counts as success; any other value is logged and the record is not
    // sent again.
    if (!reply->ResultStatus.empty())
        logUtil::fileOnly::ErrorLog(fmtUtil::Format("上传信息返回错误,ResultStatus %s", reply->ResultStatus));
}

}  // namespace monitorNewMgr
