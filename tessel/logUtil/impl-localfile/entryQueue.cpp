#include "tessel/logUtil/impl-localfile/entryQueue.h"

#include <thread>

namespace localfile {

void EntryQueue::Push(std::string_view head, std::string_view body, std::string_view tail) {
    std::unique_lock lk(mu_);
    while (ends_.size() >= kCapacity) {
        ++callersWaiting_;
        notFull_.wait(lk);
        --callersWaiting_;
    }
    bytes_.append(head);
    bytes_.append(body);
    bytes_.append(tail);
    ends_.push_back(bytes_.size());
    queued_.store(ends_.size(), std::memory_order_relaxed);
    // Wake the writer only when it sleeps; while it works it takes this entry with its next batch.
    bool wake = writerWaiting_;
    writerWaiting_ = false;
    lk.unlock();
    if (wake) notEmpty_.notify_one();
}

void EntryQueue::TakeAll(std::string& bytes, std::vector<size_t>& ends) {
    // While only a few entries wait, let more gather first: a steady trickle then costs one
    // write per interval instead of one per entry, and callers rarely pay for waking the
    // writer. (Spinning instead burns a core that the callers may need.)
    if (queued_.load(std::memory_order_relaxed) < kGatherBelow) std::this_thread::sleep_for(kGatherFor);
    std::unique_lock lk(mu_);
    while (ends_.empty()) {
        writerWaiting_ = true;
        notEmpty_.wait(lk);
    }
    writerWaiting_ = false;
    bytes_.swap(bytes);
    ends_.swap(ends);
    queued_.store(0, std::memory_order_relaxed);
    inFlight_ = ends.size();
    bool wake = callersWaiting_ > 0;
    lk.unlock();
    if (wake) notFull_.notify_all();
}

void EntryQueue::Done() {
    std::unique_lock lk(mu_);
    inFlight_ = 0;
    bool wake = idleWaiters_ > 0 && ends_.empty();
    lk.unlock();
    if (wake) idle_.notify_all();
}

size_t EntryQueue::Pending() {
    std::lock_guard lk(mu_);
    return ends_.size() + inFlight_;
}

bool EntryQueue::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    ++idleWaiters_;
    bool ok = idle_.wait_for(lk, timeout, [&] { return ends_.empty() && inFlight_ == 0; });
    --idleWaiters_;
    return ok;
}

}  // namespace localfile
