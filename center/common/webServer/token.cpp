#include "center/common/webServer/token.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace webServer {
namespace {

// Both operations may change the table (renewal, removal, insertion): one exclusive lock.
std::mutex g_lock;
std::unordered_map<int64_t, std::shared_ptr<TokenInfo>> g_loginUserMap;
std::function<SteadyTime()> g_now;

// Written during start-up only, read without a lock afterwards.
std::unordered_map<std::string, bool> g_skipVerifyTokenPage;

SteadyTime Now() { return g_now ? g_now() : std::chrono::steady_clock::now(); }

std::string Key(std::string_view moduleName, std::string_view methodName) {
    std::string k;
    k.reserve(moduleName.size() + methodName.size() + 1);
    k.append(moduleName).append("_").append(methodName);
    return k;
}

}  // namespace

void AddLoginUserToken(int64_t token, TokenInfo tokenInfo) {
    std::lock_guard<std::mutex> lk(g_lock);
    tokenInfo.ExpireTime = Now() + kTokenLifetime;
    std::erase_if(g_loginUserMap, [&](const auto& kv) { return kv.second->Id == tokenInfo.Id; });
    g_loginUserMap[token] = std::make_shared<TokenInfo>(std::move(tokenInfo));
}

std::pair<bool, std::shared_ptr<const TokenInfo>> CheckToken(int64_t token) {
    std::lock_guard<std::mutex> lk(g_lock);
    SteadyTime now = Now();
    auto it = g_loginUserMap.find(token);
    if (it == g_loginUserMap.end()) return {false, nullptr};
    if (it->second->ExpireTime < now) {
        g_loginUserMap.erase(it);
        return {false, nullptr};
    }
    it->second->ExpireTime = now + kTokenLifetime;
    return {true, it->second};
}

size_t ActiveLoginCount() {
    std::lock_guard<std::mutex> lk(g_lock);
    SteadyTime now = Now();
    return size_t(std::count_if(g_loginUserMap.begin(), g_loginUserMap.end(),
                                [&](const auto& kv) { return !(kv.second->ExpireTime < now); }));
}

void AddSkipVerifyTokenPage(std::string_view moduleName, std::string_view methodName) {
    g_skipVerifyTokenPage[Key(moduleName, methodName)] = true;
}

bool IsSkipVerifyTokenPage(std::string_view moduleName, std::string_view methodName) {
    auto it = g_skipVerifyTokenPage.find(Key(moduleName, methodName));
    return it != g_skipVerifyTokenPage.end() && it->second;
}

void SetTokenClockForTest(std::function<SteadyTime()> now) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_now = std::move(now);
}

}  // namespace webServer
