/*
 * Limits password guessing by counting sign-in attempts in fixed time windows, per
 * account-and-address pair and per address. LoginThrottle::Login shortens the caller address, has
 * the book count the attempt through Begin, runs the password check, then settles the attempt with
 * Failed, Succeeded or Abandoned according to the result. MemoryFailureBook keeps both its tables
 * of windows under one mutex; the Windows methods take no lock themselves and rely on the caller
 * holding it.
 */
#include "center/velmora/internal/admin/throttle.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <cstring>

#include <algorithm>
#include <cstdio>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "center/common/webServer/caller.h"
#include "center/velmora/internal/admin/adminLogic.h"
#include "center/velmora/internal/admin/redisFailureBook.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stringUtil/forLog.h"

namespace admin {
namespace {

// In bytes. A longer name becomes 256 bytes plus a 17-byte tag, so a folded name never exceeds
// 273.
constexpr size_t kAccountKeyLimit = 256;

// An outcome can arrive after its window was dropped and a new one begun; stopping at zero keeps
// it from earning the new window extra attempts.
void Lower(int64_t& count) { count = std::max<int64_t>(0, count - 1); }

}  // namespace

// ---- Windows ------------------------------------------------------------------------------

void MemoryFailureBook::Windows::Expire(SteadyTime now) {
    // All windows have one length, so the oldest start ends first and the loop can stop at the
    // first live one. A 900 s window begun at 0 is gone at exactly 900.
    while (!order_.empty() && order_.front().start + window_ <= now) {
        // The key lives in the list entry, so the index entry must go before pop_front destroys
        // it.
        index_.erase(order_.front().key);
        order_.pop_front();
    }
}

MemoryFailureBook::Windows::Entry& MemoryFailureBook::Windows::Current(const std::string& key, SteadyTime now) {
    Expire(now);
    if (auto it = index_.find(key); it != index_.end()) return *it->second;
    // At the cap one window leaves before one enters, so the size never passes cap_, which the
    // book's constructor keeps at 1 or more.
    if (index_.size() >= cap_ && !order_.empty()) {
        index_.erase(order_.front().key);
        order_.pop_front();
    }
    order_.push_back(Entry{key, now});
    // List iterators survive insertions and the removal of other entries, which lets the index
    // hold them.
    auto last = std::prev(order_.end());
    index_.emplace(key, last);
    return *last;
}

// Takes no time and expires nothing: a window that has passed is still found until the next Begin.
// The pointer holds only while the entry stays in the list.
MemoryFailureBook::Windows::Entry* MemoryFailureBook::Windows::Find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &*it->second;
}

void MemoryFailureBook::Windows::Erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
}

// ---- MemoryFailureBook --------------------------------------------------------------------

MemoryFailureBook::MemoryFailureBook(ThrottleLimits limits, size_t maxTracked)
    : limits_(limits), pairs_(limits.window, std::max<size_t>(1, maxTracked)),
      addresses_(limits.window, std::max<size_t>(1, maxTracked)) {}

std::string MemoryFailureBook::PairKey(const std::string& accountKey, const std::string& address) {
    // An address holds no NUL, so the split point is unambiguous.
    return address + '\0' + accountKey;
}

// One lock spans the look and the count, so two attempts cannot both take the last place. With a
// limit of 5, the fifth attempt finds 4 and raises it to 5; the sixth finds 5 and is refused.
bool MemoryFailureBook::Begin(const std::string& accountKey, const std::string& address, SteadyTime now) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string key = PairKey(accountKey, address);
    // Look before making windows: a refused attempt must not start or prolong one.
    pairs_.Expire(now);
    addresses_.Expire(now);
    Windows::Entry* pair = pairs_.Find(key);
    Windows::Entry* addr = addresses_.Find(address);
    if (pair && pair->count >= limits_.maxFailures) return false;
    if (addr && addr->count >= limits_.AddressMaxFailures()) return false;
    ++pairs_.Current(key, now).count;
    ++addresses_.Current(address, now).count;
    return true;
}

// Raises no count, since Begin already did. With five attempts in flight and a limit of 5, the
// first failure to arrive sees 5 and reports it; the other four find warned set.
Reached MemoryFailureBook::Failed(const std::string& accountKey, const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    Reached reached;
    if (Windows::Entry* pair = pairs_.Find(PairKey(accountKey, address));
        pair && pair->count >= limits_.maxFailures && !pair->warned) {
        pair->warned = reached.pair = true;
    }
    if (Windows::Entry* addr = addresses_.Find(address);
        addr && addr->count >= limits_.AddressMaxFailures() && !addr->warned) {
        addr->warned = reached.address = true;
    }
    return reached;
}

// The address loses only this attempt, so signing in to one account does not wipe out failures
// against others.
void MemoryFailureBook::Succeeded(const std::string& accountKey, const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    pairs_.Erase(PairKey(accountKey, address));
    if (Windows::Entry* addr = addresses_.Find(address)) Lower(addr->count);
}

// The window keeps its start and its place in the table even when its count drops to zero.
void MemoryFailureBook::Abandoned(const std::string& accountKey, const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    if (Windows::Entry* pair = pairs_.Find(PairKey(accountKey, address))) Lower(pair->count);
    if (Windows::Entry* addr = addresses_.Find(address)) Lower(addr->count);
}

size_t MemoryFailureBook::TrackedPairs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pairs_.Size();
}

size_t MemoryFailureBook::TrackedAddresses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return addresses_.Size();
}

// ---- AccountKey ---------------------------------------------------------------------------

std::string AccountKey(std::string_view account) {
    while (!account.empty() && account.back() == ' ') account.remove_suffix(1);
    std::string key(account.substr(0, kAccountKeyLimit));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // Without the tag, long names that share their first 256 bytes would share one count. The
    // digest covers the folded name, so letter case still makes no difference.
    if (account.size() > kAccountKeyLimit) {
        std::string folded(account);
        for (char& c : folded)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        // A digest, not std::hash: instances sharing a failure book must derive the same key.
        unsigned char d[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(folded.data()), folded.size(), d);
        char tag[24];
        std::snprintf(tag, sizeof tag, "#%02x%02x%02x%02x%02x%02x%02x%02x", d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                      d[7]);
        key += tag;
    }
    return key;
}

// ---- LoginThrottle ------------------------------------------------------------------------

LoginThrottle::LoginThrottle(ThrottleLimits limits, std::unique_ptr<FailureBook> book, Clock clock)
    : limits_(limits), book_(std::move(book)), clock_(std::move(clock)) {}

// The prefixes keep row 42 ("id:42") apart from an unmatched account named 42 ("name:42").
std::string SignInKey(int64_t firstRowId, std::string_view account) {
    return firstRowId != 0 ? "id:" + std::to_string(firstRowId) : "name:" + AccountKey(account);
}

std::string ThrottleAddress(const std::string& address) {
    in6_addr a;
    if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &a) != 1) return address;
    // Clears the lower 64 bits, so 2001:db8:1:2::1 becomes 2001:db8:1:2::/64; inet_ntop also gives
    // different spellings of one network the same text.
    std::memset(a.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &a, text, sizeof text)) return address;
    return std::string(text) + "/64";
}

// Counts under the bare folded name, without SignInKey's prefix, so the two keys do not share a
// count.
LoginThrottle::Result LoginThrottle::Login(const std::string& account, const std::string& address,
                                           const std::function<Result()>& check) {
    return Login(account, AccountKey(account), address, check);
}

LoginThrottle::Result LoginThrottle::Login(const std::string& account, const std::string& key,
                                           const std::string& callerAddress, const std::function<Result()>& check,
                                           bool* refused) {
    std::string address = ThrottleAddress(callerAddress);
    if (refused) *refused = false;
    if (!book_->Begin(key, address, clock_())) {
        if (refused) *refused = true;
        return mysqlUtil::RecordNotFound();
    }
    // Runs after Begin has returned, so a slow check does not hold the memory book's mutex.
    Result result = check();
    if (result.Ok()) {
        book_->Succeeded(key, address);
    } else if (result.Err().IsNotFound()) {
        Reached reached = book_->Failed(key, address);
        long long window = limits_.window.count();
        if (reached.pair) {
            logUtilPlus::WarnLog("Sign-in of account %s from %s refused for the rest of a %d s window: %d failed attempts",
                                 stringUtil::ForLog(account, 256), address, window, limits_.maxFailures);
        }
        if (reached.address) {
            logUtilPlus::WarnLog("Sign-in from %s refused for the rest of a %d s window: %d failed attempts over all "
                                 "accounts, the last for account %s",
                                 address, window, limits_.AddressMaxFailures(), stringUtil::ForLog(account, 256));
        }
    } else {
        // Such an error says nothing about the password; counting it would let an outage use up
        // the user's attempts.
        book_->Abandoned(key, address);
    }
    return result;
}

LoginThrottle& DefaultLoginThrottle() {
    // Built once, even when threads race to the first call; the settings read then stay for the
    // life of the process.
    static LoginThrottle throttle = [] {
        ThrottleLimits limits;
        if (int64_t n = configYaml::LoginMaxFailures(); n > 0) limits.maxFailures = n;
        if (int64_t s = configYaml::LoginFailureWindowSeconds(); s > 0) limits.window = std::chrono::seconds(s);
        // With shared logins the instances count together, in the Redis that holds the logins.
        redisUtil::RedisPool* redis = connection::RedisDB();
        if (configYaml::TokenStore() == "redis" && redis)
            return LoginThrottle(limits, NewRedisFailureBook(*redis, configYaml::TokenKeyPrefix(), limits));
        return LoginThrottle(limits, std::make_unique<MemoryFailureBook>(limits));
    }();
    return throttle;
}

}  // namespace admin
