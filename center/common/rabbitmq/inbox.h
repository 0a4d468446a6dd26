// One consumer's deliveries, handed over by the I/O task, taken by the consumer task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace taskUtil {
class Fiber;
class FdLoop;
}  // namespace taskUtil

namespace rabbitmq {

struct Delivery {
    uint64_t tag = 0;
    uint64_t generation = 0;  // which connection delivered it: tags are per channel
    std::string body;
    bool redelivered = false;  // the broker sent it before and it was not acknowledged
    bool claimed = false;      // promised to the consumer: its statement may be running already
    int64_t offset = -1;       // a stream's message: its offset (x-stream-offset); -1 otherwise
};

class Inbox {
public:
    void Push(Delivery d);
    /// Blocks until a delivery is there; a fiber of an FdLoop parks instead.
    Delivery Pop();
    /// Like Pop, but also returns (false) when Nudge is called meanwhile or was called since
    /// the last return.
    bool PopOrNudged(Delivery& out);
    /// Takes the next delivery if there is one.
    bool TryPop(Delivery& out);
    /// Takes the next delivery if it is claimed (see Claim).
    bool TryPopClaimed(Delivery& out);
    /// Ends a waiting PopOrNudged (from any thread): the consumer has something else to look at.
    void Nudge();
    /// The body of the i-th waiting delivery (0: the next one taken) when it is there and at
    /// most maxBytes long. It and those before it are then promised to the consumer: a lost
    /// connection no longer drops them, since their statements may already be running.
    /// A redelivered one is never promised: it may be the copy of one that already ran.
    /// The second: its offset (-1 when not a stream's).
    std::optional<std::pair<std::string, int64_t>> ClaimAt(size_t i, size_t maxBytes);
    std::optional<std::string> Claim(size_t i, size_t maxBytes);
    /// Drops what an earlier connection delivered (the broker sends it again), except claims.
    size_t DropBefore(uint64_t generation);  // how many were dropped
    size_t Size();
    /// Whether the next delivery is claimed.
    bool ClaimedWaiting();

private:
    bool Wait(Delivery& out, bool nudgeable);

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Delivery> items_;
    bool nudged_ = false;
    taskUtil::Fiber* waiter_ = nullptr;  // parked in Pop
    taskUtil::FdLoop* loop_ = nullptr;   // the waiter's
};

}  // namespace rabbitmq
