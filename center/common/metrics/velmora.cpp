/*
 * Counts API requests by module, operation and result code, times them, and mounts the operator's
 * pages for this server. KnownOperation builds the table of label pairs at start-up; a
 * RequestObserver then spans each request and, when destroyed, finds its pair from the target and
 * its code from the reply body. Whatever is not registered falls under "other", so callers cannot
 * create new series by inventing paths. The table is read without a lock, so registration has to
 * end before requests are served.
 */
#include "center/common/metrics/velmora.h"

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "center/common/metrics/common.h"
#include "center/common/metrics/endpoints.h"
#include "center/common/metrics/readiness.h"
#include "framework/ipMgr/ipMgr.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/netUtil/requestIP.h"

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

// The result statuses' codes, then the labels for everything else.
constexpr std::array<std::string_view, 12> kCodes = {"0",   "-4",  "-5",    "-7",   "-9",   "-11",
                                                     "-16", "-20", "-31", "other", "none", "empty"};
constexpr std::string_view kOther = "other";

// Gives the position shared by kCodes and Operation::byCode. A code not in the list, say -8, is
// counted as "other".
size_t CodeIndex(std::string_view label) {
    for (size_t i = 0; i < kCodes.size(); ++i)
        if (kCodes[i] == label) return i;
    // Tied to the place of "other" in kCodes: a code inserted before it shifts that place, and
    // this number has to follow.
    return 9;  // "other"
}

// One label pair (module, operation): its counters by code and its duration histogram,
// made at start-up so that a request only follows pointers.
struct Operation {
    // Indexed like kCodes; Make fills every slot, so the observer uses them without a null test.
    std::array<promUtil::Counter*, kCodes.size()> byCode{};
    promUtil::Histogram* duration = nullptr;
};

// The transparent tag, with std::equal_to<>, lets find take a string_view, so looking up a request
// allocates no string.
struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Table = std::unordered_map<std::string, std::unique_ptr<Operation>, Hash, std::equal_to<>>;

// KnownOperation fills other as soon as it creates the module, because Lookup dereferences it
// unchecked.
struct Module {
    Table operations;
    std::unique_ptr<Operation> other;  // an operation of this module that is not registered
};

// Member order matters: unknown is built by Make, which uses requests and duration, so both must
// be declared before it.
struct Families {
    promUtil::Family<promUtil::Counter>& requests = Registry().AddCounterFamily(
            "velmora_requests_total", "API requests by module, operation and result code.",
            {"module", "operation", "code"});
    promUtil::Family<promUtil::Histogram>& duration = Registry().AddHistogramFamily(
            "velmora_request_duration_seconds", "Time the front spent on an API request, in seconds.",
            {"module", "operation"}, promUtil::DurationBuckets());
    promUtil::Gauge& inProgress =
            Registry().AddGauge("velmora_requests_in_progress", "API requests being served now.");

    // Written at start-up only (like the method registry), read without a lock afterwards.
    std::unordered_map<std::string, Module, Hash, std::equal_to<>> modules;
    std::unique_ptr<Operation> unknown = Make(kOther, kOther);

    // Makes a counter for each of the 12 codes: a module with 3 operations has 4 pairs, its
    // "other" included, and so 48 counters.
    std::unique_ptr<Operation> Make(std::string_view module, std::string_view operation) {
        auto op = std::make_unique<Operation>();
        for (size_t i = 0; i < kCodes.size(); ++i)
            op->byCode[i] = &requests.Get({std::string(module), std::string(operation), std::string(kCodes[i])});
        op->duration = &duration.Get({std::string(module), std::string(operation)});
        return op;
    }
};

// Built on first use, which the language makes thread-safe, and never deleted, so a request ending
// during shutdown still finds it.
Families& F() {
    static Families* f = new Families;  // used by request threads until the process ends
    return *f;
}

// The front's split of the target on "/": exactly two pieces name a module and an operation.
bool TwoPieces(std::string_view target, std::string_view& module, std::string_view& operation) {
    // Empty pieces before a slash are skipped, but the last piece counts even when empty.
    // "/user/login" gives user and login; "/user/login/" has a third, empty piece and fails;
    // "/user/" passes with an empty operation. The results are views into target and live no
    // longer than it does.
    std::string_view pieces[2];
    size_t n = 0;
    for (;;) {
        size_t slash = target.find('/');
        if (slash == std::string_view::npos) {
            if (n == 2) return false;
            pieces[n++] = target;
            break;
        }
        if (slash > 0) {
            if (n == 2) return false;
            pieces[n++] = target.substr(0, slash);
        }
        target.remove_prefix(slash + 1);
    }
    if (n != 2) return false;
    module = pieces[0];
    operation = pieces[1];
    return true;
}

// Falls back in two steps: an unregistered module or a target of another shape gives the
// process-wide pair, an unregistered operation gives its own module's "other". The reference stays
// valid, as operations are never removed.
Operation& Lookup(std::string_view target) {
    Families& f = F();
    std::string_view module, operation;
    if (!TwoPieces(target, module, operation)) return *f.unknown;
    auto m = f.modules.find(module);
    if (m == f.modules.end()) return *f.unknown;
    auto o = m->second.operations.find(operation);
    return o == m->second.operations.end() ? *m->second.other : *o->second;
}

// A missing pool counts as a failure, so the server is not ready without redis. The deadline of 1
// s matches the time the probe allows the check.
errorUtil::Error PingRedis() {
    redisUtil::RedisPool* redis = connection::RedisDB();
    if (!redis) return errorUtil::Error::Invalid("redis is not configured");
    auto [reply, err] = redis->Ping(Clock::now() + std::chrono::seconds(1));
    return err;
}

// Outside debug mode, the same callers as the API and the profiler pages.
bool Admit(const httpUtil::Request& r) {
    // In debug mode everyone is admitted before the address is even looked at.
    if (configYaml::DEBUG()) return true;
    std::string ip = webUtil::GetRequestIP(r);
    if (ipMgr::IsIpValid(ip)) return true;
    logUtilPlus::ErrorLog("请求的IP：%s无效", ip);
    return false;
}

}  // namespace

// For start-up only, since it changes the maps that Lookup reads without a lock. Registering the
// same pair again changes nothing.
void KnownOperation(std::string_view module, std::string_view operation) {
    Families& f = F();
    auto m = f.modules.find(module);
    if (m == f.modules.end()) {
        m = f.modules.emplace(std::string(module), Module{}).first;
        m->second.other = f.Make(module, kOther);
    }
    if (!m->second.operations.contains(operation))
        m->second.operations.emplace(std::string(operation), f.Make(module, operation));
}

// Reads the code from the start of the body without parsing JSON, so it depends on Code being the
// first key and on no space around it. A body starting {"Code":-4, gives "-4", and {"Code":12}
// gives "other". The result points to fixed text, never into body.
std::string_view CodeLabel(std::string_view body) {
    if (body.empty()) return "empty";
    constexpr std::string_view kHead = "{\"Code\":";
    if (!body.starts_with(kHead)) return "none";
    std::string_view rest = body.substr(kHead.size());
    size_t end = rest.find_first_not_of("-0123456789");
    // Either no digit or sign follows the key, as with a quoted value, or the body ends within the
    // number; neither is taken as a code.
    if (end == 0 || end == std::string_view::npos) return "none";
    return kCodes[CodeIndex(rest.substr(0, end))];
}

// Has to be constructed before the handler runs and destroyed after the body is written, since the
// code is read from the body at the end.
RequestObserver::RequestObserver(const httpUtil::ResponseWriter& w, const httpUtil::Request& r)
    : w_(w), r_(r), start_(Clock::now()) {
    F().inProgress.Add(1);
}

RequestObserver::~RequestObserver() {
    Families& f = F();
    Operation& op = Lookup(r_.Target());
    op.byCode[CodeIndex(CodeLabel(w_.Body()))]->Inc();
    op.duration->Observe(std::chrono::duration<double>(Clock::now() - start_).count());
    // Undoes the constructor's +1 on every way out, so the gauge returns to zero when no request
    // is running.
    f.inProgress.Add(-1);
}

void MountVelmora(httpUtil::ServeMux& mux, std::function<std::optional<size_t>()> activeLogins) {
    // The families and the probe are the process's: a second server shares them.
    static std::shared_ptr<ReadinessProbe> probe = [&] {
        F();
        InitCommon("velmora");
        // Holds its own copy of activeLogins, as the collector outlives this call. Only the first
        // call's function is used; one passed for a second server is ignored.
        Registry().AddCollector([activeLogins](promUtil::Writer& w) {
            w.Family("velmora_active_logins", "Logins whose token is valid now.", promUtil::Type::Gauge);
            // A shared store's logins are every instance's: no figure of this one's.
            if (auto n = activeLogins ? activeLogins() : std::nullopt) w.Sample("velmora_active_logins", {}, double(*n));
        });
        // Both checks may block on a connection, so each has its own thread and one cannot delay
        // the other.
        return std::make_shared<ReadinessProbe>(
                std::vector<Check>{{"admin_db", PingAdminDB, true}, {"redis", PingRedis, true}},
                std::chrono::milliseconds(1000), std::chrono::milliseconds(1000));
    }();
    MountEndpoints(mux, probe, Admit);
}

}  // namespace metrics
