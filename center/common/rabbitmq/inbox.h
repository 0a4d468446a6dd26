// One consumer's deliveries, handed over by the I/O task, taken by the consumer task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace rabbitmq {

struct Delivery {
    uint64_t tag = 0;
    uint64_t generation = 0;  // which connection delivered it: tags are per channel
    std::string body;
};

class Inbox {
public:
    void Push(Delivery d);
    /// Blocks until a delivery is there.
    Delivery Pop();
    /// Takes the next delivery if there is one.
    bool TryPop(Delivery& out);
    /// Drops what an earlier connection delivered: the broker sends it again.
    void DropBefore(uint64_t generation);
    size_t Size();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Delivery> items_;
};

}  // namespace rabbitmq
