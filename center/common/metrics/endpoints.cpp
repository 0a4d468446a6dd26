#include "center/common/metrics/endpoints.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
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

// The exposition, rendered at most once a second: a flood of scrapes costs the API nothing
// more than one scrape a second does. While one caller renders, the others take the last page.
class MetricsPage {
public:
    std::shared_ptr<const std::string> Get() {
        auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lk(mu_);
            if (page_ && (now - at_ < kFresh || rendering_)) return page_;
            rendering_ = true;
        }
        auto fresh = std::make_shared<const std::string>(Registry().Render());
        std::lock_guard lk(mu_);
        page_ = fresh;
        at_ = std::chrono::steady_clock::now();
        rendering_ = false;
        return fresh;
    }

private:
    static constexpr std::chrono::seconds kFresh{1};
    std::mutex mu_;
    std::shared_ptr<const std::string> page_;
    std::chrono::steady_clock::time_point at_{};
    bool rendering_ = false;
};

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

}  // namespace

void MountEndpoints(httpUtil::ServeMux& mux, std::shared_ptr<ReadinessProbe> probe, Admission admit) {
    mux.Handle("/healthz", [admit](httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
        if (!Admitted(admit, w, r) || !ReadOnly(w, r)) return;
        NoStore(w);
        w.Write("ok\n");
    });
    // The readiness checks run (or come from the cache) first, so the scrape carries <service>_ready.
    auto page = std::make_shared<MetricsPage>();
    mux.Handle("/metrics", [admit, probe, page](httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
        if (!Admitted(admit, w, r) || !ReadOnly(w, r)) return;
        if (probe) SetReady(probe->EvaluateNow().ready);
        NoStore(w);
        w.SetHeader("Content-Type", promUtil::kContentType);
        w.Write(*page->Get());
    });
    // Not a coroutine lambda: the coroutine's state must not refer to a closure object.
    mux.HandleAsync("/readyz", [admit, probe](httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
        return ServeReady(admit, probe, w, r);
    });
}

}  // namespace metrics
