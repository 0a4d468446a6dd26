#include "center/common/webServer/profiler.h"

#include "center/common/webServer/front.h"
#include "center/common/webServer/registry.h"
#include "framework/ipMgr/ipMgr.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/pprofUtil/pprofUtil.h"
#include "tessel/webUtil/requestIP.h"


namespace webServer {
namespace {

boost::asio::awaitable<void> ServeProfile(httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
    if (!IsDebug()) {
        std::string ip = webUtil::GetRequestIP(r);
        if (!ipMgr::IsIpValid(ip)) {
            logUtilPlus::ErrorLog("请求的IP：%s无效", ip);
            ResponseObject obj = GetInitResponseObj();
            obj.SetResultStatus(resultStatus::IPForbid);
            responseResult(w, obj);
            co_return;
        }
    }
    w.WriteResponse(co_await pprofUtil::Serve(r.Raw()));
}

}  // namespace

void MountProfiler(httpUtil::ServeMux& mux) {
    for (const char* p : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile", "/debug/pprof/symbol",
                          "/debug/pprof/trace"})
        mux.HandleAsync(p, ServeProfile);
}

}  // namespace webServer
