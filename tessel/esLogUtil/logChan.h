// The bounded queue between logging tasks and the indexer task.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace esLogUtil {

/// A fixed ring of slots. Producers copy into a slot, which keeps its string capacity,
/// so a steady stream of lines costs the logging task no allocation; the consumer pays for the copies.
template <class T>
class BoundedQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit BoundedQueue(size_t capacity) : ring_(capacity) {}

    /// Waits while the queue is full. Returns false, dropping v, once the queue is closed.
    bool Push(const T& v) {
        std::unique_lock lk(mu_);
        if (size_ == ring_.size() && !closed_) {
            ++waitingProducers_;
            notFull_.wait(lk, [&] { return size_ < ring_.size() || closed_; });
            --waitingProducers_;
        }
        if (closed_) return false;
        ring_[(head_ + size_) % ring_.size()] = v;
        ++size_;
        // The consumer sleeps until it has a batch's worth or its deadline: waking it for every
        // record would make it fight the logging tasks for the lock.
        const bool wake = consumerWaiting_ && size_ >= consumerWants_;
        lk.unlock();
        if (wake) notEmpty_.notify_one();
        return true;
    }

    /// Copies up to max - out.size() values into out, first waiting until that many are queued,
    /// the deadline passes or the queue is closed. Returns false once closed and empty.
    bool PopUntil(std::vector<T>& out, size_t max, Clock::time_point deadline) {
        std::unique_lock lk(mu_);
        const size_t want = std::min(max > out.size() ? max - out.size() : 0, ring_.size());
        if (size_ < want && !closed_) {
            consumerWaiting_ = true;
            consumerWants_ = want;
            notEmpty_.wait_until(lk, deadline, [&] { return size_ >= want || closed_; });
            consumerWaiting_ = false;
        }
        size_t taken = 0;
        while (size_ > 0 && out.size() < max) {
            T& slot = ring_[head_];
            if (slot.Capacity() > kKeepCapacity) {
                out.push_back(std::move(slot));
                slot = T{};
            } else {
                out.push_back(slot);
            }
            head_ = (head_ + 1) % ring_.size();
            --size_;
            ++taken;
        }
        const bool open = !(closed_ && size_ == 0);
        const bool wake = taken > 0 && waitingProducers_ > 0;
        lk.unlock();
        if (wake) notFull_.notify_all();
        return open;
    }

    /// Ends queuing: waiting and later producers get false, the consumer drains what is left.
    void Close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

    /// Empties the queue and accepts values again.
    void Reopen() {
        std::lock_guard lk(mu_);
        for (auto& slot : ring_) slot = T{};
        head_ = size_ = 0;
        closed_ = false;
    }

    size_t Size() const {
        std::lock_guard lk(mu_);
        return size_;
    }
    size_t Capacity() const { return ring_.size(); }

private:
    // A slot that once held a huge line gives its buffer away instead of keeping it.
    static constexpr size_t kKeepCapacity = 64 * 1024;

    mutable std::mutex mu_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::vector<T> ring_;
    size_t head_ = 0;
    size_t size_ = 0;
    int waitingProducers_ = 0;
    bool consumerWaiting_ = false;
    size_t consumerWants_ = 1;
    bool closed_ = false;
};

}  // namespace esLogUtil
