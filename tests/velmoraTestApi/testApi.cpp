/*
 * Registers a small API module whose handlers show what the web framework passes to them and how
 * it treats their results. Login stores a TestUser under a fresh token, and Whoami reads a
 * TestUser back as its first argument. The other handlers echo their converted arguments, throw,
 * or return a value JSON cannot hold. Init may shorten the connection time-outs before it
 * registers the operations and their remarks.
 */
#include "tests/velmoraTestApi/testApi.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "center/common/remark/remark.h"
#include "center/common/webServer/webServer.h"

namespace testApi {
namespace {

using anyUtil::Any;
using webServer::Args;
using webServer::ResponseObject;
using webServer::T;

struct TestUser : anyUtil::Record {
    int64_t id;
    std::string account;
    TestUser(int64_t i, std::string a) : id(i), account(std::move(a)) {}
    std::string TypeName() const override { return "TestUser"; }
    std::vector<std::pair<std::string, Any>> Fields() const override {
        // Whoami picks account and id by hand, so the password entry listed here stays out of its
        // answer.
        return {{"id", Any(id)}, {"account", Any(account)}, {"password", Any("TESTUSERSECRETDIGEST")}};
    }
};

std::atomic<int64_t> g_nextToken{1000};

ResponseObject Ok(Any v) { return webServer::GetInitResponseObj().SetData(std::move(v)); }

// Login(account, id): a token for the user id, no password check.
ResponseObject Login(const Args& a) {
    // fetch_add returns the value before the increment, so the first login gets 1000 and the next
    // 1001, and concurrent logins never share a token.
    int64_t token = g_nextToken.fetch_add(1);
    // The request carries account then id, while TokenInfo and TestUser take the id first, hence
    // a[1] before a[0].
    webServer::AddLoginUserToken(token, webServer::TokenInfo{a[1].AsInt(), a[0].AsString(),
                                                             Any(std::make_shared<TestUser>(a[1].AsInt(), a[0].AsString())), {}});
    return Ok(anyUtil::Map{{"Token", Any(std::to_string(token))}});
}

// Whoami(user, n): needs a token; answers who called and the number given.
ResponseObject Whoami(const Args& a) {
    auto u = a[0].AsRecordOf<TestUser>();
    return Ok(anyUtil::Map{{"account", Any(u->account)}, {"id", Any(u->id)}, {"n", a[1]}});
}

// Echo of converted values, as their JSON form.
ResponseObject Echo(const Args& a) { return Ok(Any(anyUtil::List(a.begin(), a.end()))); }

ResponseObject Fault(const Args&) { throw std::runtime_error("test fault raised on purpose"); }

// With IEEE doubles 1.0 / 0.0 is positive infinity, which has no JSON number form.
ResponseObject NotFinite(const Args&) { return Ok(Any(anyUtil::List{Any(1.0), Any(1.0 / 0.0)})); }

}  // namespace

void Init() {
    // Short connection time-outs, so the tests can watch them act.
    if (std::getenv("VELMORA_TEST_SHORT_TIMEOUTS")) {
        // Starts from the current settings so that only the four time-outs change.
        webServer::Settings s = webServer::CurrentSettings();
        s.headerTimeoutSeconds = 1;
        s.idleTimeoutSeconds = 2;
        s.bodyTimeoutSeconds = 1;
        s.handshakeTimeoutSeconds = 1;
        webServer::Init(s);
    }
    webServer::RegisterFunction(webServer::ApiObject{"testApi.TestApi", {
        {"Login", {T::String, T::Int64}, {T::ResponseObject}, Login},
        {"Whoami", {T::Record<TestUser>(), T::Int64}, {T::ResponseObject}, Whoami},
        {"Conv", {T::Int8, T::Int32, T::Int64, T::Uint32, T::Bytes, T::Int64List, T::Float64List},
         {T::ResponseObject}, Echo},
        {"Nine", std::vector<webServer::Type>(9, T::String), {T::ResponseObject}, Echo},
        {"Fault", {}, {T::ResponseObject}, Fault},
        {"NotFinite", {}, {T::ResponseObject}, NotFinite},
    }});
    remark::RegisterModuleRemark("TestApi", "测试接口", "tests", "无", "2025-01-01");
    for (const char* m : {"Login", "Conv", "Nine", "Fault", "NotFinite"})
        remark::RegisterMethodRemark("TestApi", m, "测试", "tests", "", "2025-01-01", {}, "", true);
    remark::RegisterMethodRemark("TestApi", "Whoami", "测试", "tests", "", "2025-01-01", {"int64:n"}, "", false);
}

}  // namespace testApi
