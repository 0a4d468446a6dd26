/*
 * Keeps login records in a table in memory and routes the package's token calls to the store in
 * use. Each free token function goes through Store(), which picks the installed store or else the
 * table built on first use. The exempt operations sit in a separate map that no store sees.
 */
#include "center/common/webServer/token.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "center/common/webServer/registry.h"
#include "center/common/webServer/tokenStore.h"

namespace webServer {
namespace {

// Replaced only by single-threaded tests.
std::function<SteadyTime()> g_now;

SteadyTime Now() { return g_now ? g_now() : std::chrono::steady_clock::now(); }

// The table in memory. Both operations may change it (renewal, removal, insertion): one
// exclusive lock.
class MemoryTokenStore final : public TokenStore {
public:
    // The caller's ExpireTime is overwritten. Entries are keyed by token, so finding the user's
    // earlier login means scanning the whole table.
    bool Add(int64_t token, TokenInfo tokenInfo) override {
        std::lock_guard<std::mutex> lk(lock_);
        tokenInfo.ExpireTime = Now() + kTokenLifetime;
        // Must run before the insertion, or the new entry, which has the same Id, would be erased
        // too.
        std::erase_if(loginUserMap_, [&](const auto& kv) { return kv.second->Id == tokenInfo.Id; });
        loginUserMap_[token] = std::make_shared<TokenInfo>(std::move(tokenInfo));
        return true;
    }

    bool EndLogin(int64_t userId) override {
        std::lock_guard<std::mutex> lk(lock_);
        std::erase_if(loginUserMap_, [&](const auto& kv) { return kv.second->Id == userId; });
        return true;
    }

    std::optional<size_t> ActiveLogins() override {
        std::lock_guard<std::mutex> lk(lock_);
        SteadyTime now = Now();
        // Uses the same test as Check: a deadline equal to now still counts.
        return size_t(std::count_if(loginUserMap_.begin(), loginUserMap_.end(),
                                    [&](const auto& kv) { return !(kv.second->ExpireTime < now); }));
    }

    std::pair<bool, std::shared_ptr<const TokenInfo>> Check(int64_t token) override {
        std::lock_guard<std::mutex> lk(lock_);
        SteadyTime now = Now();
        auto it = loginUserMap_.find(token);
        if (it == loginUserMap_.end()) return {false, nullptr};
        if (it->second->ExpireTime < now) {
            loginUserMap_.erase(it);
            return {false, nullptr};
        }
        // A login made at hour 0 and checked at hour 23 now lasts until hour 47.
        it->second->ExpireTime = now + kTokenLifetime;
        // The caller shares this record, so it outlives removal from the table. Later checks
        // rewrite its ExpireTime under lock_, which callers do not hold.
        return {true, it->second};
    }

private:
    std::mutex lock_;
    std::unordered_map<int64_t, std::shared_ptr<TokenInfo>> loginUserMap_;
};

std::shared_ptr<TokenStore>& DefaultStore() {
    static std::shared_ptr<TokenStore> store = NewMemoryTokenStore();
    return store;
}

// Set during start-up, read without a lock afterwards.
std::shared_ptr<TokenStore> g_store;

TokenStore& Store() { return g_store ? *g_store : *DefaultStore(); }

// Written during start-up only, read without a lock afterwards.
std::unordered_map<std::string, bool> g_skipVerifyTokenPage;

}  // namespace

std::shared_ptr<TokenStore> NewMemoryTokenStore() { return std::make_shared<MemoryTokenStore>(); }

// Store() hands out a bare reference, so a swap during a running call could destroy the store
// beneath it.
void SetTokenStore(std::shared_ptr<TokenStore> store) { g_store = std::move(store); }

bool AddLoginUserToken(int64_t token, TokenInfo tokenInfo) { return Store().Add(token, std::move(tokenInfo)); }

std::pair<bool, std::shared_ptr<const TokenInfo>> CheckToken(int64_t token) { return Store().Check(token); }

bool EndUserLogin(int64_t userId) { return Store().EndLogin(userId); }

std::optional<size_t> ActiveLoginCount() { return Store().ActiveLogins(); }

void AddSkipVerifyTokenPage(std::string_view moduleName, std::string_view methodName) {
    g_skipVerifyTokenPage[getFullMethodName(moduleName, methodName)] = true;
}

bool IsSkipVerifyTokenPage(std::string_view moduleName, std::string_view methodName) {
    // find, unlike operator[], inserts nothing for an unknown name, which keeps concurrent lookups
    // free of writes.
    auto it = g_skipVerifyTokenPage.find(getFullMethodName(moduleName, methodName));
    return it != g_skipVerifyTokenPage.end() && it->second;
}

void SetTokenClockForTest(std::function<SteadyTime()> now) { g_now = std::move(now); }

}  // namespace webServer
