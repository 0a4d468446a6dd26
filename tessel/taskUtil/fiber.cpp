#include "tessel/taskUtil/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <utility>
#include <vector>

#include <boost/context/fiber.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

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
    // Stacks for AddressSanitizer's bookkeeping of switches (sanitizer builds only).
    const void* stackBottom = nullptr;
    size_t stackSize = 0;
    const void* callerBottom = nullptr;
    size_t callerSize = 0;
    void* fakeStack = nullptr;
};

namespace {

// Enough for an API operation with its logging and a fault's stack trace; only the pages a
// fiber touches take memory.
constexpr size_t kStackBytes = 512 * 1024;
constexpr size_t kStacksKept = 128;  // per thread: a busy server makes and ends fibers all the time

thread_local Fiber* t_current = nullptr;
thread_local std::function<void(std::function<void()>)> t_post;

// AddressSanitizer must hear of every switch between stacks, or a fault caught on a fiber leaves
// stale poison behind it and false reports follow. Boost's fcontext fibers do not tell it, so
// these do; in other builds they are empty.
#if defined(__SANITIZE_ADDRESS__)
void SwitchStart(void** fakeSave, const void* bottom, size_t size) {
    __sanitizer_start_switch_fiber(fakeSave, bottom, size);
}
void SwitchFinish(void* fake, const void** bottomOld, size_t* sizeOld) {
    __sanitizer_finish_switch_fiber(fake, bottomOld, sizeOld);
}
#else
void SwitchStart(void**, const void*, size_t) {}
void SwitchFinish(void*, const void**, size_t*) {}
#endif

// Stacks with a guard page below them, reused within the thread: a fresh mapping per request
// would cost two system calls and page faults each time.
class PooledStack {
public:
    explicit PooledStack(Fiber* f) : f_(f) {}

    ctx::stack_context allocate() {
        ctx::stack_context sc = Take();
        f_->stackBottom = static_cast<char*>(sc.sp) - sc.size;
        f_->stackSize = sc.size;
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
    Fiber* f_;

    static ctx::stack_context Take() {
        std::vector<ctx::stack_context>& kept = Kept();
        if (!kept.empty()) {
            ctx::stack_context sc = kept.back();
            kept.pop_back();
            return sc;
        }
        return Map();
    }

    static ctx::stack_context Map() {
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
    void* fake = nullptr;
    SwitchStart(&fake, f->stackBottom, f->stackSize);
    f->self = std::move(f->self).resume();
    SwitchFinish(fake, nullptr, nullptr);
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

std::function<void(std::function<void()>)> ThreadLoop() { return t_post; }

bool RunOnFiber(std::function<void()> fn, std::function<void()> done) {
    auto* f = new Fiber;
    f->fn = std::move(fn);
    f->done = std::move(done);
    f->self = ctx::fiber(std::allocator_arg, PooledStack(f), [f](ctx::fiber&& caller) {
        SwitchFinish(nullptr, &f->callerBottom, &f->callerSize);
        f->caller = std::move(caller);
        // Nothing may leave a fiber but its end: the thread below it would not expect it.
        try {
            f->fn();
        } catch (...) {
            std::terminate();
        }
        f->ended = true;
        SwitchStart(nullptr, f->callerBottom, f->callerSize);  // for good: this stack is done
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
    SwitchStart(&f->fakeStack, f->callerBottom, f->callerSize);
    f->caller = std::move(f->caller).resume();
    SwitchFinish(f->fakeStack, &f->callerBottom, &f->callerSize);  // woken from wherever
}

void Wake(Fiber* f) {
    Resume(f);
    if (!f->ended) return;
    std::function<void()> done = std::move(f->done);
    delete f;
    if (done) done();
}

}  // namespace taskUtil
