/*
 * Queues deliveries from the thread that pushes them to the consumer that takes them, in order of
 * arrival. One mutex guards the queue, the nudge flag and the parked fiber. A waiting consumer is
 * either a fiber, which leaves its pointer and loop here and parks, or a plain thread on the
 * condition variable; Push and Nudge serve both. A claim covers everything up to its index, so the
 * claimed deliveries stay together at the front.
 */
#include "center/common/rabbitmq/inbox.h"

#include <algorithm>
#include <utility>

#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/fiber.h"

namespace rabbitmq {

void Inbox::Push(Delivery d) {
    taskUtil::Fiber* waiter;
    taskUtil::FdLoop* loop;
    {
        std::lock_guard lk(mu_);
        items_.push_back(std::move(d));
        // Taken out under the lock, so one wait gets one wake even when two pushes follow each
        // other.
        waiter = std::exchange(waiter_, nullptr);
        loop = loop_;
    }
    cv_.notify_one();
    if (waiter) loop->Post([waiter] { taskUtil::Wake(waiter); });
}

Delivery Inbox::Pop() {
    Delivery d;
    // Not nudgeable: a pending nudge stays set for the next PopOrNudged.
    while (!Wait(d, false)) {
    }
    return d;
}

bool Inbox::PopOrNudged(Delivery& out) { return Wait(out, true); }

bool Inbox::Wait(Delivery& out, bool nudgeable) {
    if (taskUtil::CanWaitFd()) {
        // A fiber parks, so its thread runs the others meanwhile; Push and Nudge wake it.
        for (;;) {
            {
                std::lock_guard lk(mu_);
                // The nudge goes first and is used up; a delivery already there stays queued for
                // the next call.
                if (nudgeable && std::exchange(nudged_, false)) return false;
                if (!items_.empty()) {
                    out = std::move(items_.front());
                    items_.pop_front();
                    return true;
                }
                // Set under the lock that found the queue empty, so a Push or Nudge from here on
                // finds the fiber.
                loop_ = taskUtil::FdLoop::Current();
                waiter_ = taskUtil::CurrentFiber();
            }
            taskUtil::Park();
        }
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || (nudgeable && nudged_); });
    if (nudgeable && std::exchange(nudged_, false)) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
}

void Inbox::Nudge() {
    taskUtil::Fiber* waiter;
    taskUtil::FdLoop* loop;
    {
        std::lock_guard lk(mu_);
        nudged_ = true;
        waiter = std::exchange(waiter_, nullptr);
        loop = loop_;
    }
    cv_.notify_all();
    if (waiter) loop->Post([waiter] { taskUtil::Wake(waiter); });
}

bool Inbox::TryPopClaimed(Delivery& out) {
    std::lock_guard lk(mu_);
    if (items_.empty() || !items_.front().claimed) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
}

bool Inbox::ClaimedWaiting() {
    std::lock_guard lk(mu_);
    return !items_.empty() && items_.front().claimed;
}

bool Inbox::TryPop(Delivery& out) {
    std::lock_guard lk(mu_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
}

size_t Inbox::Size() {
    std::lock_guard lk(mu_);
    return items_.size();
}

std::optional<std::pair<std::string, int64_t>> Inbox::ClaimAt(size_t i, size_t maxBytes) {
    std::lock_guard lk(mu_);
    if (i >= items_.size() || items_[i].redelivered || items_[i].body.size() > maxBytes) return std::nullopt;
    for (size_t k = 0; k <= i; ++k) items_[k].claimed = true;
    // The body is copied, as the delivery itself stays queued to be popped in its turn.
    return std::make_pair(items_[i].body, items_[i].offset);
}

std::optional<std::string> Inbox::Claim(size_t i, size_t maxBytes) {
    auto c = ClaimAt(i, maxBytes);
    return c ? std::optional<std::string>(std::move(c->first)) : std::nullopt;
}

size_t Inbox::DropBefore(uint64_t generation) {
    std::lock_guard lk(mu_);
    // With 2, unclaimed ones of generation 1 go and those of 2 stay.
    return std::erase_if(items_, [&](const Delivery& d) { return d.generation < generation && !d.claimed; });
}

}  // namespace rabbitmq
