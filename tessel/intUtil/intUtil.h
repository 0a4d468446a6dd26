// Digit shuffling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace intUtil {

/// The decimal digits of num in random order (zeros moved to the front vanish; 19 digits may
/// wrap around to a negative value). num < 0: 0 and the error "number must be non-negative".
/// Safe from any thread: the shared generator is re-seeded from the clock under its lock.
std::pair<int64_t, std::optional<std::string>> ShuffleIntDigits(int64_t num);

}  // namespace intUtil
