// Fibers on an event-loop thread: synchronous code (an API operation) runs on a fiber of its
// own, so that a wait for a peer (a database answer) can park it while the thread serves other
// work, and several such waits can share one round trip.
#pragma once

#include <functional>
#include <memory>

namespace taskUtil {

class Fiber;

/// Set by the loop that owns the calling thread: post(fn) runs fn on this thread after the
/// work that is ready now. Without it, code on this thread never parks.
void SetThreadLoop(std::function<void(std::function<void()>)> post);
/// Runs fn through the thread's loop (see SetThreadLoop); false when the thread has none.
bool Later(std::function<void()> fn);
/// The calling thread's post function (empty when it has no loop): another thread hands work
/// back to this one through it, a wake of a fiber parked here for instance.
std::function<void(std::function<void()>)> ThreadLoop();

/// Runs fn on a new fiber of this thread until it ends or parks. True when it ended; when it
/// parked, done() is called on this thread once it has ended after being woken. fn must not throw.
bool RunOnFiber(std::function<void()> fn, std::function<void()> done);

/// The fiber running now; null outside fibers or on a thread without a loop.
Fiber* CurrentFiber();
/// Parks the current fiber (CurrentFiber() must not be null) until Wake; returns then.
void Park();
/// Resumes a parked fiber of this thread until it parks again or ends. Called from the loop,
/// not from a fiber.
void Wake(Fiber* fiber);

namespace detail {
std::shared_ptr<void>& TaskSlot(const void* key);
}

/// Storage of the running task: the current fiber's own, the thread's outside fibers. One T
/// per task, made on first use and destroyed with its fiber or thread.
template <class T>
T& TaskLocal() {
    static const char key = 0;
    std::shared_ptr<void>& slot = detail::TaskSlot(&key);
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
}

}  // namespace taskUtil
