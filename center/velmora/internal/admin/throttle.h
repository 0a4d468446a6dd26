// Sign-in throttling. The stored password digest is an unsalted MD5 that the installation
// relies on, so the rate of guessing is the defence left: after too many failed sign-ins of one
// account from one caller address (or of one address over all accounts) within a window, further
// sign-ins from there are refused without checking the password until that window has passed.
// A refusal answers exactly as a wrong password does, so nothing tells the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "center/velmora/internal/admin/admin.h"
#include "center/velmora/internal/admin/adminLogic.h"
#include "tessel/mysqlUtil/error.h"

namespace admin {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ThrottleLimits {
    int64_t maxFailures = 5;             // per account and address
    std::chrono::seconds window{900};    // counted from the first failure of a pair or address
    /// Failures of one address over all accounts before it is refused.
    int64_t AddressMaxFailures() const { return 10 * maxFailures; }
};

/// Limits that a count has just reached, each reported once per window (for the warn line).
struct Reached {
    bool pair = false;
    bool address = false;
};

/// Where failed sign-ins are counted. An attempt is counted as a failure before its password is
/// checked, so that guesses sent all at once stay inside the limit; the outcome then confirms or
/// takes back that count. The counts are keyed by the account as the database compares it
/// (AccountKey) and the caller address. MemoryFailureBook serves one process; the Redis book
/// (redisFailureBook.h) lets several instances count together.
class FailureBook {
public:
    virtual ~FailureBook() = default;
    /// False (nothing counted) when the pair or the address has reached its limit within its
    /// window; otherwise counts the attempt as a failure of both and returns true.
    virtual bool Begin(const std::string& accountKey, const std::string& address, SteadyTime now) = 0;
    /// The counted attempt failed (wrong password, unknown account).
    virtual Reached Failed(const std::string& accountKey, const std::string& address) = 0;
    /// The password was right: the pair starts afresh and the address's count loses the attempt.
    virtual void Succeeded(const std::string& accountKey, const std::string& address) = 0;
    /// The password could not be checked (database out of reach): the attempt is taken back.
    virtual void Abandoned(const std::string& accountKey, const std::string& address) = 0;
};

/// The book of one process: bounded, since every caller can add pairs. A window's counts are
/// dropped when it has passed; beyond maxTracked pairs (or addresses) the oldest window goes.
class MemoryFailureBook : public FailureBook {
public:
    static constexpr size_t kDefaultMaxTracked = 100000;
    explicit MemoryFailureBook(ThrottleLimits limits, size_t maxTracked = kDefaultMaxTracked);

    bool Begin(const std::string& accountKey, const std::string& address, SteadyTime now) override;
    Reached Failed(const std::string& accountKey, const std::string& address) override;
    void Succeeded(const std::string& accountKey, const std::string& address) override;
    void Abandoned(const std::string& accountKey, const std::string& address) override;

    /// Pairs and addresses tracked now (for tests of the bound).
    size_t TrackedPairs() const;
    size_t TrackedAddresses() const;

private:
    /// Counts per key, each in a window that starts with its first count; the list keeps the
    /// windows in order of their start, so the oldest is always at its front.
    class Windows {
    public:
        struct Entry {
            std::string key;
            SteadyTime start;
            int64_t count = 0;
            bool warned = false;
        };
        Windows(std::chrono::seconds window, size_t cap) : window_(window), cap_(cap) {}
        /// Drops the windows that have passed.
        void Expire(SteadyTime now);
        /// The key's window, a new one starting now when it has none.
        Entry& Current(const std::string& key, SteadyTime now);
        Entry* Find(const std::string& key);
        void Erase(const std::string& key);
        size_t Size() const { return index_.size(); }

    private:
        std::chrono::seconds window_;
        size_t cap_;
        std::list<Entry> order_;
        std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    };

    static std::string PairKey(const std::string& accountKey, const std::string& address);

    ThrottleLimits limits_;
    mutable std::mutex mu_;
    Windows pairs_;
    Windows addresses_;
};

/// The account as the throttle counts it: the admin table's text comparison ignores letter case
/// and trailing spaces, so "Root " and "root" are one account. Long names are cut and tagged with
/// a digest of the whole, which bounds the memory a key takes.
std::string AccountKey(std::string_view account);

/// The key a sign-in counts under: the lowest row id the database matched to the account (the
/// table's collation decides which spellings are one account), or, when none matched, the
/// account as AccountKey folds it.
std::string SignInKey(int64_t firstRowId, std::string_view account);

/// The caller as the throttle counts it: an IPv6 address by its /64 (one subscriber's network,
/// whose addresses are free to it), anything else as it is.
std::string ThrottleAddress(const std::string& address);

/// Runs password checks under a failure book and logs the warn lines.
class LoginThrottle {
public:
    using Result = AdminResult;
    using Clock = std::function<SteadyTime()>;

    LoginThrottle(ThrottleLimits limits, std::unique_ptr<FailureBook> book,
                  Clock clock = [] { return std::chrono::steady_clock::now(); });

    /// check() unless the account or the address is refused now; a refusal reports NotFound, as a
    /// wrong password does, without calling check. A NotFound of check counts as a failure; any
    /// other error (the database out of reach) does not count.
    Result Login(const std::string& account, const std::string& address, const std::function<Result()>& check);
    /// As above, counted under accountKey (the account the database matched; see SignInKey);
    /// *refused tells a refusal from a failed check. account is only for the log.
    Result Login(const std::string& account, const std::string& accountKey, const std::string& address,
                 const std::function<Result()>& check, bool* refused = nullptr);

    const ThrottleLimits& Limits() const { return limits_; }

private:
    ThrottleLimits limits_;
    std::unique_ptr<FailureBook> book_;
    Clock clock_;
};

/// The process's throttle, made on first use from login_max_failures and
/// login_failure_window_seconds (0, absent or negative: 5 and 900); its book is in Redis with
/// token_store: redis, in memory otherwise.
LoginThrottle& DefaultLoginThrottle();


}  // namespace admin
