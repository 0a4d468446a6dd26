#include "center/velmora/internal/admin/password.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "center/velmora/internal/admin/admin.h"
#include "tessel/taskUtil/workPool.h"

namespace admin {
namespace {

// OWASP's argon2id minimum: 19 MiB, two passes, one lane (libsodium always uses one).
constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = size_t(19) << 20;
// Sign-ins that wait beyond this queue park until there is room.
constexpr size_t kQueueLimit = 64;

HashMode g_mode = HashMode::Md5;
// Made at start-up, never destroyed: its threads may still finish a job while the process ends.
taskUtil::WorkPool* g_pool = nullptr;
// The stored form an unknown account is checked against, made at start-up in argon2id mode.
std::string g_nothing;

bool IsArgon2id(const std::string& stored) { return stored.rfind("$argon2id$", 0) == 0; }

bool IsMd5(const std::string& stored) {
    if (stored.size() != 32) return false;
    for (char c : stored)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// On the pool when there is one (start-up makes it), else on the calling thread (a command).
template <class F>
void OffThread(F&& f) {
    if (!g_pool) return f();
    std::function<void()> job = std::forward<F>(f);
    g_pool->Run(job);
}

std::string Argon2id(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return {};
    return out;
}

bool Md5Equal(const std::string& stored, const std::string& password) {
    std::string want = PasswordDigest(password);  // upper case
    std::string have = stored;
    for (char& c : have)
        if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    // The database compared the digests without regard to case: so does this, in constant time.
    return have.size() == want.size() && CRYPTO_memcmp(have.data(), want.data(), want.size()) == 0;
}

}  // namespace

bool InitPasswords(const std::string& mode, std::string* err) {
    if (mode == "md5") {
        g_mode = HashMode::Md5;
    } else if (mode == "argon2id") {
        g_mode = HashMode::Argon2id;
    } else {
        *err = "password_hash: \"" + mode + "\" is not a password hash; use md5 or argon2id";
        return false;
    }
    if (sodium_init() < 0) {
        *err = "password_hash: libsodium cannot start";
        return false;
    }
    if (g_mode == HashMode::Argon2id) {
        g_nothing = Argon2id("never a password: stands in for an unknown account");
        if (g_nothing.empty()) {
            *err = "password_hash: argon2id cannot allocate its 19 MiB";
            return false;
        }
    }
    // Half the cores, at least one: the other half keeps answering requests while sign-ins hash.
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (!g_pool) g_pool = new taskUtil::WorkPool(std::max<size_t>(1, cores / 2), kQueueLimit);
    return true;
}

HashMode CurrentHashMode() { return g_mode; }

std::string HashPassword(const std::string& password) {
    if (g_mode == HashMode::Md5) return PasswordDigest(password);
    std::string out;
    OffThread([&] { out = Argon2id(password); });
    return out;
}

bool VerifyPassword(const std::string& stored, const std::string& password) {
    if (IsArgon2id(stored)) {
        bool ok = false;
        OffThread([&] { ok = crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0; });
        return ok;
    }
    bool ok = IsMd5(stored) && Md5Equal(stored, password);
    // In argon2id mode an unknown account costs an argon2id check: so does an MD5 row.
    if (g_mode == HashMode::Argon2id) VerifyAgainstNothing(password);
    return ok;
}

void VerifyAgainstNothing(const std::string& password) {
    if (g_mode == HashMode::Argon2id && !g_nothing.empty()) {
        (void)VerifyPassword(g_nothing, password);
        return;
    }
    (void)Md5Equal("00000000000000000000000000000000", password);
}

bool NeedsRehash(const std::string& stored) {
    if (g_mode != HashMode::Argon2id) return false;
    if (!IsArgon2id(stored)) return true;
    return crypto_pwhash_str_needs_rehash(stored.c_str(), kOpsLimit, kMemLimit) != 0;
}

}  // namespace admin
