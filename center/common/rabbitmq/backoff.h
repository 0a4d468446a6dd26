// Reconnection delays: 1 s, doubling up to 30 s, back to 1 s after a good session.
#pragma once

#include <algorithm>
#include <chrono>

namespace rabbitmq {

class Backoff {
public:
    std::chrono::seconds Next() {
        auto d = next_;
        next_ = std::min(next_ * 2, kMax);
        return d;
    }
    void Reset() { next_ = kFirst; }

private:
    static constexpr std::chrono::seconds kFirst{1};
    static constexpr std::chrono::seconds kMax{30};
    std::chrono::seconds next_{kFirst};
};

}  // namespace rabbitmq
