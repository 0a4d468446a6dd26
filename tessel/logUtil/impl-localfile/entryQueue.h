// The bounded hand-over between logging callers and one level's writer task.
// Entries are appended back to back into one buffer so the writer takes all waiting
// entries at once and writes them with one call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace localfile {

class EntryQueue {
public:
    static constexpr size_t kCapacity = 10240;
    /// The writer lets entries gather for kGatherFor when fewer than kGatherBelow wait.
    static constexpr size_t kGatherBelow = 256;
    static constexpr std::chrono::microseconds kGatherFor{1000};

    /// Appends head + body + tail as one entry; waits while `kCapacity` entries are queued.
    void Push(std::string_view head, std::string_view body, std::string_view tail);

    /// Writer side: waits for at least one entry, then moves every queued entry into
    /// bytes (entry i ends at ends[i]). bytes and ends must be empty.
    void TakeAll(std::string& bytes, std::vector<size_t>& ends);

    /// Writer side: the entries of the last TakeAll are handled.
    void Done();

    /// Entries accepted but not yet handled by the writer (queued or being written).
    size_t Pending();

    /// Waits until Pending() is 0; false on timeout.
    bool WaitIdle(std::chrono::milliseconds timeout);

private:
    std::mutex mu_;
    std::atomic<size_t> queued_{0};  // ends_.size(), readable without the lock
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::condition_variable idle_;
    std::string bytes_;
    std::vector<size_t> ends_;
    size_t inFlight_ = 0;
    bool writerWaiting_ = false;
    int callersWaiting_ = 0;
    int idleWaiters_ = 0;
};

}  // namespace localfile
