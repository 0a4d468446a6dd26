// The failure book in Redis (token_store: redis): every velmora instance that shares the Redis
// and the key prefix counts the same failures.
#pragma once

#include <memory>
#include <string>

#include "center/velmora/internal/admin/throttle.h"

namespace redisUtil {
class RedisPool;
}

namespace admin {

/// Counts under "<prefix>throttle:pair:<digest of address and account>" and
/// "<prefix>throttle:addr:<address>", each expiring a window after its first count (Redis's
/// clock; the now of Begin is not used), with a ":warned" flag beside it for the warn line.
/// When Redis cannot be reached every sign-in is refused: checking passwords uncounted would
/// let guesses through unlimited, and without Redis the login could not be kept anyway. An
/// error line per interval names the cause. At most maxTracked pairs and as many addresses are
/// counted at once (indexed under "<prefix>throttle:index:pair" and ":addr"); a new one beyond
/// that ends the oldest window. pool must outlive the book.
std::unique_ptr<FailureBook> NewRedisFailureBook(redisUtil::RedisPool& pool, std::string keyPrefix,
                                                 ThrottleLimits limits,
                                                 size_t maxTracked = MemoryFailureBook::kDefaultMaxTracked);

}  // namespace admin
