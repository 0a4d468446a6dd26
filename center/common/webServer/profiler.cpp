/*
 * Puts the runtime profiler's pages on the HTTP mux. Each path is mounted with the same two
 * functions: an address check that looks at the request head, and a coroutine that hands the raw
 * request to pprofUtil and writes back its answer.
 */
#include "center/common/webServer/profiler.h"

#include "center/common/webServer/front.h"
#include "center/common/webServer/registry.h"
#include "framework/ipMgr/ipMgr.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/pprofUtil/pprofUtil.h"
#include "tessel/netUtil/requestIP.h"


namespace webServer {
namespace {

// On the request head, before any body is read: outside debug mode only admitted addresses.
void RefuseUnadmitted(httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
    if (IsDebug()) return;
    std::string ip = webUtil::GetRequestIP(r);
    // An admitted request leaves w untouched for ServeProfile to answer; a refused one gets the
    // IPForbid envelope below.
    if (ipMgr::IsIpValid(ip)) return;
    logUtilPlus::ErrorLog("请求的IP：%s无效", ip);
    ResponseObject obj = GetInitResponseObj();
    obj.SetResultStatus(resultStatus::IPForbid);
    responseResult(w, obj);
}

boost::asio::awaitable<void> ServeProfile(httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
    w.WriteResponse(co_await pprofUtil::Serve(r.Raw()));
}

}  // namespace

void MountProfiler(httpUtil::ServeMux& mux) {
    for (const char* p : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile", "/debug/pprof/symbol",
                          "/debug/pprof/trace"})
        mux.HandleAsync(p, ServeProfile, RefuseUnadmitted);
}

}  // namespace webServer
