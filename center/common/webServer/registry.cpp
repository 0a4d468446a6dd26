// Method registry and invocation.
#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "center/common/metrics/velmora.h"
#include "center/common/webServer/registry.h"
#include "center/common/webServer/token.h"
#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stringUtil/forLog.h"

namespace webServer {
namespace {

using anyUtil::Any;

// Filled during start-up only; request tasks read it without a lock.
std::unordered_map<std::string, ApiMethod> g_methodMap;
// Relaxed order is enough because the flag stands alone: no other data is published through it.
std::atomic<bool> g_debug{false};

const Any kSecret("***");

// The logged-in user's record holds the password digest: never write it.
Any Masked(const Any& v) {
    // A record is replaced whole, not field by field, so a field added to it later stays out of
    // the logs too.
    if (v.IsRecord()) return kSecret;
    if (v.IsList()) {
        anyUtil::List out;
        out.reserve(v.AsList().size());
        for (const Any& e : v.AsList()) out.push_back(Masked(e));
        return Any(std::move(out));
    }
    if (v.IsMap()) {
        anyUtil::Map out;
        // Keys are kept and values masked at any depth: a map {"u": record} becomes {"u": "***"}.
        for (const auto& [k, e] : v.AsMap()) out.emplace(k, Masked(e));
        return Any(std::move(out));
    }
    return v;
}

// A value's text form as a log line may carry it: the strings in it are the client's.
std::string ForLog(const Any& v) { return stringUtil::ForLog(fmtUtil::Sprintf("%v", {v})); }

// The parameter list as the logs may show it: secret positions as "***".
Any MaskedParams(const anyUtil::List& params, const std::vector<size_t>& secret) {
    // Works on a copy, so the values handed to the operation keep their real content.
    anyUtil::List out;
    out.reserve(params.size());
    for (size_t i = 0; i < params.size(); ++i) out.push_back(Masked(params[i]));
    // Strings are not masked by type, so a password is hidden by its position. A position past the
    // end of the list is skipped.
    for (size_t i : secret)
        if (i < out.size()) out[i] = kSecret;
    return Any(std::move(out));
}

}  // namespace

void SetDebug(bool on) { g_debug.store(on, std::memory_order_relaxed); }
bool IsDebug() { return g_debug.load(std::memory_order_relaxed); }

std::string getStructName(std::string_view name) {
    // Cutting after the last '.' or ':' also removes a leading "*" when a qualifier is present.
    // The loop below handles an unqualified name such as "*AdminApi".
    size_t p = name.find_last_of(".:");
    if (p != std::string_view::npos) name.remove_prefix(p + 1);
    while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
    return std::string(name);
}

std::string getFullMethodName(std::string_view structName, std::string_view methodName) {
    std::string k;
    k.reserve(structName.size() + methodName.size() + 1);
    return k.append(structName).append("_").append(methodName);
}

void RegisterFunction(const ApiObject& obj) {
    std::string structName = getStructName(obj.typeName);
    for (const ApiMethod& m : obj.methods) {
        // Operations that do not answer with exactly one envelope cannot be called over HTTP.
        if (m.outTypes.size() != 1 || m.outTypes[0].kind != Type::Kind::ResponseObject || !m.call) continue;
        // Assignment replaces an equal key in place. Other operations registered earlier under the
        // same module name stay callable.
        g_methodMap[getFullMethodName(structName, m.name)] = m;
        metrics::KnownOperation(structName, m.name);  // its own label values
    }
}

const ApiMethod* FindMethod(std::string_view moduleName, std::string_view methodName) {
    auto it = g_methodMap.find(getFullMethodName(moduleName, methodName));
    // The pointer refers to the map's own element, so rehashing does not invalidate it, but
    // registering the same key again changes what it points to.
    return it == g_methodMap.end() ? nullptr : &it->second;
}

bool HoldsSecrets(std::string_view moduleName, std::string_view methodName) {
    const ApiMethod* m = FindMethod(moduleName, methodName);
    // An unknown operation gives false, the same answer as one without secret parameters.
    return m && !m->secretParams.empty();
}

// Each check returns early with its own status, so the operation runs only when the name, the
// count and the conversion of every parameter have succeeded.
ResponseObject CallFunction(const RequestObject& requestObj) {
    ResponseObject responseObj = GetInitResponseObj();
    std::string key = getFullMethodName(requestObj.ModuleName, requestObj.MethodName);
    auto it = g_methodMap.find(key);
    if (it == g_methodMap.end()) {
        // The key is client text that matched nothing, so it goes through ForLog. Past this point
        // it equals a registered key and is logged as it is.
        logUtilPlus::ErrorLog("找不到指定的方法：%s", stringUtil::ForLog(key));
        responseObj.SetResultStatus(resultStatus::NotSpecificMethod);
        return responseObj;
    }
    const ApiMethod& entry = it->second;
    const anyUtil::List& params = requestObj.Parameters;
    if (entry.inTypes.size() != params.size()) {
        logUtilPlus::ErrorLog("传入的参数数量不符，本地方法%s的参数数量：%d，传入的参数数量为：%d", key,
                              int64_t(entry.inTypes.size()), int64_t(params.size()));
        responseObj.SetResultStatus(resultStatus::ParamNotMatch);
        return responseObj;
    }

    // Every position is tried; only the first failure is reported.
    std::vector<std::optional<Any>> slots(params.size());
    for (size_t i = 0; i < params.size(); ++i) slots[i] = ConvertParam(params[i], entry.inTypes[i]);
    // For operations exempt from the token check, such as a sign-in, the whole parameter list and
    // the returned data are hidden, not just the declared secret positions.
    bool exempt = IsSkipVerifyTokenPage(requestObj.ModuleName, requestObj.MethodName);
    Args args;
    args.reserve(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        // An empty slot means the conversion refused the value. The log shows the original params,
        // since args is still incomplete here.
        if (!slots[i]) {
            logUtilPlus::ErrorLog("type:%v,value:%v.方法%s传入的参数%v无效", entry.inTypes[i].name, "<nil>", key,
                                  ForLog(exempt ? kSecret : MaskedParams(params, entry.secretParams)));
            responseObj.SetResultStatus(resultStatus::ParamInValid);
            return responseObj;
        }
        args.push_back(std::move(*slots[i]));
    }

    // Read once, so a call that logged its beginning also logs its reply even if the debug flag
    // changes in between.
    bool trace = IsDebug() && requestObj.MethodName != "GetRefreshData";
    if (trace) {
        logUtilPlus::DebugLog("Begin Call Func:module:%v, method:%v,inParams:%v\n\n", requestObj.ModuleName,
                              requestObj.MethodName, ForLog(exempt ? kSecret : MaskedParams(args, entry.secretParams)));
    }
    // A fault inside the operation is the front's to catch.
    ResponseObject result = entry.call(args);
    // The operation receives args as const, so they can still be written after it returns. If it
    // throws, these lines are not reached.
    if (trace) {
        const auto& secret = entry.secretParams;
        for (size_t i = 0; i < args.size(); ++i) {
            bool hidden = exempt || std::find(secret.begin(), secret.end(), i) != secret.end();
            logUtilPlus::DebugLog("\nparams %v,%v\n", int64_t(i), ForLog(hidden ? kSecret : Masked(args[i])));
        }
        logUtilPlus::DebugLog("返回数据:code:%v, data:%v, mess:%v\n\n", result.Code,
                              ForLog(exempt ? kSecret : Masked(result.Value)), stringUtil::ForLog(result.Message));
    }
    return result;
}

}  // namespace webServer
