// Password storage: the MD5 digest the installation started with, or an argon2id PHC string
// (salted and slow). Hashing and checking run on a small pool of their own, never on a server
// loop thread: the request's fiber parks while it waits.
#pragma once

#include <cstdint>
#include <string>

namespace admin {

enum class HashMode { Md5, Argon2id };

/// Start-up: the mode of password_hash ("md5", absent or empty; "argon2id") and the pool.
/// False, with why in *err, for any other name or a crypto library that cannot start.
bool InitPasswords(const std::string& mode, std::string* err);
HashMode CurrentHashMode();

/// What a new password is stored as in the current mode. Empty when hashing failed (out of
/// memory), which the caller answers as an error.
std::string HashPassword(const std::string& password);

/// Whether password is the one stored: an argon2id PHC string is checked by libsodium, a
/// 32-hex-digit MD5 digest in constant time (either letter case); anything else never matches.
bool VerifyPassword(const std::string& stored, const std::string& password);

/// The work of checking a password against an account that does not exist: the same hashing
/// as a real check in the current mode, so the time taken does not tell.
void VerifyAgainstNothing(const std::string& password);

/// A stored form the current mode would write otherwise (an MD5 digest, or argon2id with other
/// parameters, in argon2id mode): rewritten after a sign-in that proved the password.
bool NeedsRehash(const std::string& stored);

}  // namespace admin
