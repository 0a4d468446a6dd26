#include "tessel/taskUtil/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <utility>
#include <vector>

#include <boost/context/fiber.hpp>

namespace taskUtil {

namespace ctx = boost::context;

class Fiber {
public:
    std::function<void()> fn;
    std::function<void()> done;
    ctx::fiber self;    // resumes the fiber
    ctx::fiber caller;  // goes back to whoever resumed it
    bool ended = false;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> locals;  // see TaskLocal
};

namespace {

// Enough for an API operation with its logging and a fault's stack trace; only the pages a
// fiber touches take memory.
constexpr size_t kStackBytes = 512 * 1024;
constexpr size_t kStacksKept = 128;  // per thread: a busy server makes and ends fibers all the time

thread_local Fiber* t_current = nullptr;
thread_local std::function<void(std::function<void()>)> t_post;

// Stacks with a guard page below them, reused within the thread: a fresh mapping per request
// would cost two system calls and page faults each time.
class PooledStack {
public:
    ctx::stack_context allocate() {
        std::vector<ctx::stack_context>& kept = Kept();
        if (!kept.empty()) {
            ctx::stack_context sc = kept.back();
            kept.pop_back();
            return sc;
        }
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        const size_t size = kStackBytes + page;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        ::mprotect(p, page, PROT_NONE);  // an overflow faults instead of writing over other memory
        ctx::stack_context sc;
        sc.size = size;
        sc.sp = static_cast<char*>(p) + size;
        return sc;
    }

    void deallocate(ctx::stack_context& sc) noexcept {
        std::vector<ctx::stack_context>& kept = Kept();
        if (kept.size() < kStacksKept) {
            kept.push_back(sc);
            return;
        }
        Unmap(sc);
    }

private:
    static void Unmap(const ctx::stack_context& sc) { ::munmap(static_cast<char*>(sc.sp) - sc.size, sc.size); }

    // Given back when the thread ends.
    struct KeptStacks {
        std::vector<ctx::stack_context> stacks;
        ~KeptStacks() {
            for (const ctx::stack_context& sc : stacks) Unmap(sc);
        }
    };
    static std::vector<ctx::stack_context>& Kept() {
        thread_local KeptStacks kept;
        return kept.stacks;
    }
};

void Resume(Fiber* f) {
    Fiber* outer = t_current;
    t_current = f;
    f->self = std::move(f->self).resume();
    t_current = outer;
}

}  // namespace

namespace detail {
std::shared_ptr<void>& TaskSlot(const void* key) {
    thread_local std::vector<std::pair<const void*, std::shared_ptr<void>>> threadLocals;
    auto& locals = t_current ? t_current->locals : threadLocals;
    for (auto& [k, v] : locals)
        if (k == key) return v;
    return locals.emplace_back(key, nullptr).second;
}
}  // namespace detail

void SetThreadLoop(std::function<void(std::function<void()>)> post) { t_post = std::move(post); }

bool Later(std::function<void()> fn) {
    if (!t_post) return false;
    t_post(std::move(fn));
    return true;
}

bool RunOnFiber(std::function<void()> fn, std::function<void()> done) {
    auto* f = new Fiber;
    f->fn = std::move(fn);
    f->done = std::move(done);
    f->self = ctx::fiber(std::allocator_arg, PooledStack(), [f](ctx::fiber&& caller) {
        f->caller = std::move(caller);
        // Nothing may leave a fiber but its end: the thread below it would not expect it.
        try {
            f->fn();
        } catch (...) {
            std::terminate();
        }
        f->ended = true;
        return std::move(f->caller);
    });
    Resume(f);
    if (!f->ended) return false;
    delete f;
    return true;
}

Fiber* CurrentFiber() { return t_post ? t_current : nullptr; }

void Park() {
    Fiber* f = t_current;
    f->caller = std::move(f->caller).resume();
}

void Wake(Fiber* f) {
    Resume(f);
    if (!f->ended) return;
    std::function<void()> done = std::move(f->done);
    delete f;
    if (done) done();
}

}  // namespace taskUtil
