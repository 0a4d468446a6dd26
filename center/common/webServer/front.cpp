// The request front: one request from the raw HTTP message to the envelope reply.
#include "center/common/webServer/front.h"

#include <atomic>
#include <thread>

#include "center/common/metrics/velmora.h"
#include "center/common/utils/utils.h"
#include "center/common/webServer/caller.h"
#include "center/common/webServer/profiler.h"
#include "center/common/webServer/registry.h"
#include "center/common/webServer/site.h"
#include "center/common/webServer/token.h"
#include "framework/ipMgr/ipMgr.h"
#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/jsonUtil/jsonUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/stringUtil/forLog.h"
#include "tessel/stringUtil/split.h"
#include "tessel/taskUtil/waitGroup.h"
#include "tessel/netUtil/requestIP.h"
#include "tessel/zlibUtil/zlibUtil.h"

namespace webServer {
namespace {

Settings g_settings;
RemarkFunc g_remarkFunc;
// The running server, for Shutdown; never destroyed (a stop may leave a handler behind).
std::atomic<httpUtil::Server*> g_server{nullptr};

void Answer(httpUtil::ResponseWriter& w, ResponseObject& obj, const resultStatus::ResultStatus& rs) {
    obj.SetResultStatus(rs);
    responseResult(w, obj);
}

void serve(httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
    ResponseObject responseObj = GetInitResponseObj();
    std::string_view target = r.Target();
    if (r.Method() == "GET" && target.find("Remarks") != std::string_view::npos) {
        if (g_remarkFunc) g_remarkFunc(w, r);
        return;
    }
    if (r.Method() != "POST") return Answer(w, responseObj, resultStatus::OnlySupportPOST);
    if (!Admitted(r)) return Answer(w, responseObj, resultStatus::IPForbid);

    errorUtil::Error err;
    auto context = ApiContext::NewApiContext(r, w, false, err);
    if (!context) return Answer(w, responseObj, resultStatus::APIDataError);

    auto pieces = stringUtil::Split(target, {"/"});
    if (pieces.size() != 2) return Answer(w, responseObj, resultStatus::APIDataError);
    const std::string& moduleName = pieces[0];
    const std::string& methodName = pieces[1];

    anyUtil::List params;
    if (context->RequestDataBySlice2ByJson(moduleName, methodName, params))
        return Answer(w, responseObj, resultStatus::APIDataError);

    if (!IsSkipVerifyTokenPage(moduleName, methodName)) {
        int64_t token = stringUtil::StringToInt64(r.Header("token")).value_or(0);
        auto [ok, info] = CheckToken(token);
        if (!ok) return Answer(w, responseObj, resultStatus::NotLogin);
        params.insert(params.begin(), info->UserInfo);
    }

    responseResult(w, CallFunction(NewRequestObject(moduleName, methodName, std::move(params))));
}

// Like every start-up abort: one time-stamped line on standard error and status 1, and no
// log file line.
[[noreturn]] void Abort(const std::string& msg) {
    stdLogUtil::Fatal(msg);  // writes out the queued log lines before the process ends
}

}  // namespace

bool Admitted(const httpUtil::Request& r) {
    if (g_settings.debug) return true;
    std::string ip = ClientIP(r);
    if (ipMgr::IsIpValid(ip)) return true;
    logUtilPlus::ErrorLog("请求的IP：%s无效", ip);
    return false;
}

// The request's head, before its body is read (steps 2 to 4): a caller that step 4 refuses
// never gets a body buffered. The remarks page and OnlySupportPOST come first, as in serve.
void CheckBeforeBody(httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
    if (r.Method() != "POST") return;
    if (Admitted(r)) return;
    ResponseObject responseObj = GetInitResponseObj();
    Answer(w, responseObj, resultStatus::IPForbid);
}

void Init(const Settings& settings) {
    g_settings = settings;
    SetDebug(settings.debug);
}

const Settings& CurrentSettings() { return g_settings; }

void RegisterRemarkFunc(RemarkFunc f) { g_remarkFunc = std::move(f); }

std::optional<ApiContext> ApiContext::NewApiContext(const httpUtil::Request& request,
                                                    httpUtil::ResponseWriter& responseWriter, bool isZlib,
                                                    errorUtil::Error& err) {
    ApiContext c(request, responseWriter);
    err = c.readContent(isZlib);
    if (err) return std::nullopt;
    return c;
}

errorUtil::Error ApiContext::readContent(bool isZlib) {
    const httpUtil::Request& r = *request_;
    // The connection loop read the body before the handler ran, bounded by max_body_bytes.
    if (const errorUtil::Error& bodyErr = r.BodyError()) {
        logUtilPlus::ErrorLog("url:%s,读取数据出错，错误信息为：%s", stringUtil::ForLog(r.Target()), bodyErr.Text());
        return errorUtil::Error::Invalid(bodyErr.Text());
    }
    if (isZlib) {
        if (auto err = zlibUtil::Decompress(r.Body(), inflated_)) {
            logUtilPlus::ErrorLog("url:%s,解压缩数据出错，错误信息为：%s", stringUtil::ForLog(r.Target()),
                                  stringUtil::ForLog(err.Text()));
            return err;
        }
        requestBytes_ = inflated_;
        return {};
    }
    requestBytes_ = r.Body();
    return {};
}

errorUtil::Error ApiContext::RequestDataBySlice2ByJson(std::string_view moduleName, std::string_view methodName,
                                                       anyUtil::List& out) const {
    errorUtil::Error err = jsonUtil::DecodeArray(requestBytes_, out);
    if (err) {
        // A sign-in body, or one with a new password, must not reach the log.
        bool hidden = IsSkipVerifyTokenPage(moduleName, methodName) || HoldsSecrets(moduleName, methodName);
        // The body is the client's text: escaped and cut, it can never forge an entry.
        std::string line = fmtUtil::Sprintf("用[]interface{}反序列化%s出错，错误信息为：%s",
                                            {anyUtil::Any(hidden ? std::string("***") : stringUtil::ForLog(requestBytes_)),
                                             anyUtil::Any(stringUtil::ForLog(err.Text()))});
        logUtilPlus::ErrorLog("%s", line);  // folded by the log front when it repeats
    }
    return err;
}

void ServeHTTP(httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
    metrics::RequestObserver observed(w, r);  // counted, timed and in progress until the reply is made
    try {
        CallerScope caller(r);
        serve(w, r);
    } catch (...) {
        utils::LogReqErrorRecover(r);
    }
}

void Start(taskUtil::WaitGroup& wg, const std::function<void()>& onListening) {
    struct Done {
        taskUtil::WaitGroup& wg;
        ~Done() { wg.Done(); }
    } done{wg};
    logUtilPlus::WarnLog("Web服务器开始监听:%v", g_settings.webServerAddress);

    // Both live as long as the process: a stop may leave a handler behind on the server's threads.
    httpUtil::ServeMux& mux = *new httpUtil::ServeMux;
    mux.Handle("/", ServeHTTP, CheckBeforeBody);
    if (!g_settings.console.files.empty()) MountSite(mux, g_settings.console);
    MountProfiler(mux);
    metrics::MountVelmora(mux, ActiveLoginCount);  // /healthz, /readyz, /metrics

    httpUtil::ServerOptions opt;
    int cores = int(std::thread::hardware_concurrency());
    opt.threads = g_settings.threads > 0 ? g_settings.threads : std::max(2, cores);
    opt.maxBodyBytes = g_settings.maxBodyBytes;
    opt.headerTimeoutSeconds = g_settings.headerTimeoutSeconds;
    opt.idleTimeoutSeconds = g_settings.idleTimeoutSeconds;
    opt.bodyTimeoutSeconds = g_settings.bodyTimeoutSeconds;
    opt.tls = g_settings.tls;
    opt.maxConnections = g_settings.maxConnections;
    opt.handshakeTimeoutSeconds = g_settings.handshakeTimeoutSeconds;
    opt.maxHandshakes = g_settings.maxHandshakes;
    opt.maxHandshakesPerAddress = g_settings.maxHandshakesPerAddress;
    // An address that may not call is closed before its handshake costs anything; in debug
    // mode every address is admitted.
    if (!g_settings.debug) opt.admitBeforeHandshake = [](const std::string& ip) { return ipMgr::IsIpValid(ip); };
    auto* server = new httpUtil::Server(mux, opt);
    if (auto err = server->Listen(g_settings.webServerAddress)) Abort("ListenAndServe失败，错误信息为：" + err.Text());
    g_server = server;
    if (onListening) onListening();
    server->Serve();  // returns only once Shutdown has run
}

void Shutdown(std::chrono::seconds grace) {
    if (httpUtil::Server* server = g_server.load()) server->Shutdown(grace);
}

}  // namespace webServer
