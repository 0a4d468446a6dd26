#include "center/common/metrics/endpoints.h"

#include <utility>

#include "center/common/metrics/common.h"
#include "center/common/metrics/readiness.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/promUtil/exposition.h"

namespace metrics {
namespace {

// Probers and scrapers only read: anything else is answered without running the page.
bool ReadOnly(httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
    if (r.Method() == "GET" || r.Method() == "HEAD") return true;
    w.SetHeader("Allow", "GET, HEAD");
    w.WriteHeader(405);
    w.Write("405 method not allowed\n");
    return false;
}

// The same envelope the API answers a refused address with, under 403: a prober must not
// read a refusal as "healthy".
bool Admitted(const Admission& admit, httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
    if (!admit || admit(r)) return true;
    w.SetHeader("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(403);
    w.Write(R"({"Code":-11,"Status":0,"Message":"IPForbid","Value":null})");
    return false;
}

void NoStore(httpUtil::ResponseWriter& w) { w.SetHeader("Cache-Control", "no-store"); }

// Waits on a timer while the checks run, so a slow database holds no server thread.
boost::asio::awaitable<void> ServeReady(Admission admit, std::shared_ptr<ReadinessProbe> probe,
                                        httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
    if (!Admitted(admit, w, r) || !ReadOnly(w, r)) co_return;
    Readiness ready = co_await probe->Evaluate();
    NoStore(w);
    w.SetHeader("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(ready.ready ? 200 : 503);
    w.Write(ReadinessProbe::Json(ready));
}

// The readiness checks run (or come from the cache) first, so the scrape carries <service>_ready.
boost::asio::awaitable<void> ServeMetrics(Admission admit, std::shared_ptr<ReadinessProbe> probe,
                                          httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
    if (!Admitted(admit, w, r) || !ReadOnly(w, r)) co_return;
    if (probe) SetReady((co_await probe->Evaluate()).ready);
    NoStore(w);
    w.SetHeader("Content-Type", promUtil::kContentType);
    w.Write(Registry().Render());
}

}  // namespace

void MountEndpoints(httpUtil::ServeMux& mux, std::shared_ptr<ReadinessProbe> probe, Admission admit) {
    mux.Handle("/healthz", [admit](httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
        if (!Admitted(admit, w, r) || !ReadOnly(w, r)) return;
        NoStore(w);
        w.Write("ok\n");
    });
    mux.HandleAsync("/metrics", [admit, probe](httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
        return ServeMetrics(admit, probe, w, r);
    });
    // Not a coroutine lambda: the coroutine's state must not refer to a closure object.
    mux.HandleAsync("/readyz", [admit, probe](httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
        return ServeReady(admit, probe, w, r);
    });
}

}  // namespace metrics
