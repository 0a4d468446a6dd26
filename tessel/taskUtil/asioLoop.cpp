#include "tessel/taskUtil/asioLoop.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/fiber.h"

namespace taskUtil {
namespace {

namespace asio = boost::asio;
using Reactor = asio::detail::reactor;
using Clock = std::chrono::steady_clock;

// A socket lent to one loop's reactor. It stays registered between waits (a registration is two
// system calls), until the socket is about to be closed (ForgetFd) or a fiber of another loop
// waits on it; it is never closed here: it belongs to its client library.
//
// Its waits go to the reactor directly rather than through a descriptor object: Asio re-arms the
// socket (EPOLL_CTL_MOD) for every wait it cannot try first, which is a system call per query.
// Here the socket stays registered edge-triggered, and a fiber waits only right after its client
// library met an empty socket (or a full one) on this very thread, so the next change is an edge
// that this loop's reactor reports with the wait already queued. A stale edge wakes the fiber
// early; its library then meets the empty socket again and waits once more.
struct Registration {
    Registration(asio::io_context& c, Reactor& re, int f) : ctx(&c), reactor(&re), fd(f), timer(c) {}
    ~Registration() {
        if (!data) return;
        reactor->deregister_descriptor(fd, data, false);
        reactor->cleanup_descriptor_data(data);
    }
    asio::io_context* ctx;
    Reactor* reactor;
    int fd;
    Reactor::per_descriptor_data data = nullptr;
    // One timer for all the waits: it is set again only when a wait ends sooner than it is set
    // for, and otherwise finds, when it goes off, the wait (if any) that is current then.
    asio::steady_timer timer;
    Clock::time_point timerAt = Clock::time_point::max();
    Clock::time_point deadline = Clock::time_point::max();
    std::function<void(short)> done;
    short ready = 0;
    bool late = false;
};

// A wait for one readiness of a registered socket, queued in the reactor without re-arming.
class WaitOp : public asio::detail::reactor_op {
public:
    explicit WaitOp(std::shared_ptr<Registration> r) : reactor_op(boost::system::error_code(), &Perform, &Complete), r_(std::move(r)) {}

    static void Start(std::shared_ptr<Registration> r, int opType) {
        auto* op = new WaitOp(std::move(r));
        Registration& reg = *op->r_;
        // The reactor tries an operation before it queues it: that try must not count as ready.
        op->queuing_ = true;
        reg.reactor->start_op(opType, reg.fd, reg.data, op, false, true);
        op->queuing_ = false;  // the loop is this thread: the reactor cannot have reported since
    }

private:
    static status Perform(reactor_op* base) { return static_cast<WaitOp*>(base)->queuing_ ? not_done : done; }

    static void Complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
        std::unique_ptr<WaitOp> op(static_cast<WaitOp*>(base));
        if (!owner) return;  // destroyed with its loop, never run
        std::shared_ptr<Registration> r = std::move(op->r_);
        boost::system::error_code e = op->ec_;
        op.reset();
        r->deadline = Clock::time_point::max();
        short seen = !e ? r->ready : (e == asio::error::operation_aborted && r->late) ? short(0) : short(POLLERR);
        std::function<void(short)> done = std::move(r->done);
        r->done = nullptr;
        if (done) done(seen);
    }

    std::shared_ptr<Registration> r_;
    bool queuing_ = false;
};

std::mutex g_mu;
std::unordered_map<int, std::shared_ptr<Registration>> g_registered;

// Ends the registrations of a loop's sockets when the loop shuts down: each holds state of the
// loop's reactor and a timer of the loop, which must not outlive it.
class LoopRegistrations : public asio::execution_context::service {
public:
    using key_type = LoopRegistrations;
    static inline asio::execution_context::id id;
    explicit LoopRegistrations(asio::execution_context& c) : service(c) {}

private:
    void shutdown() override {
        std::vector<std::shared_ptr<Registration>> ending;
        {
            std::lock_guard lock(g_mu);
            for (auto it = g_registered.begin(); it != g_registered.end();) {
                if (it->second->ctx != &context()) {
                    ++it;
                    continue;
                }
                ending.push_back(std::move(it->second));
                it = g_registered.erase(it);
            }
        }
    }
};

// The registration of fd with ctx, made (and taken from another loop) when needed.
std::shared_ptr<Registration> Registered(asio::io_context& ctx, int fd) {
    std::shared_ptr<Registration> other;
    std::lock_guard lock(g_mu);
    auto it = g_registered.find(fd);
    if (it != g_registered.end()) {
        if (it->second->ctx == &ctx) return it->second;
        other = std::move(it->second);  // released here, under the lock, so no loop meets it half-gone
        g_registered.erase(it);
        other.reset();
    }
    Reactor& reactor = asio::use_service<Reactor>(ctx);
    reactor.init_task();
    auto r = std::make_shared<Registration>(ctx, reactor, fd);
    if (reactor.register_descriptor(fd, r->data) != 0) {
        reactor.cleanup_descriptor_data(r->data);
        r->data = nullptr;
        return nullptr;
    }
    g_registered.emplace(fd, r);
    return r;
}

void Timed(asio::io_context& ctx, int timeoutMs, std::function<void(short)> done) {
    auto t = std::make_shared<asio::steady_timer>(ctx, std::chrono::milliseconds(std::max(timeoutMs, 0)));
    t->async_wait([t, done = std::move(done)](const boost::system::error_code&) { done(0); });
}

// Sets r's timer for its current deadline. Weak: the registration must end where its socket is
// still open (see ForgetFd).
void ArmTimer(const std::shared_ptr<Registration>& r) {
    r->timerAt = r->deadline;
    r->timer.expires_at(r->deadline);
    r->timer.async_wait([weak = std::weak_ptr<Registration>(r), at = r->deadline](const boost::system::error_code& e) {
        std::shared_ptr<Registration> r = weak.lock();
        if (e || !r || r->timerAt != at) return;  // set again meanwhile
        r->timerAt = Clock::time_point::max();
        if (!r->done || r->deadline == Clock::time_point::max()) return;  // no timed wait now
        if (Clock::now() < r->deadline) return ArmTimer(r);  // a later wait than it was set for
        r->late = true;
        r->reactor->cancel_ops(r->fd, r->data);
    });
}

void WatchFd(asio::io_context& ctx, int fd, short events, int timeoutMs, std::function<void(short)> done) {
    if (fd < 0) return Timed(ctx, timeoutMs, std::move(done));  // the time alone
    std::shared_ptr<Registration> r = Registered(ctx, fd);
    if (!r) {
        // Not watchable by this reactor: wait with the thread, as a loop without fibers would.
        pollfd p{fd, events, 0};
        short seen = ::poll(&p, 1, timeoutMs) > 0 ? p.revents : 0;
        asio::post(ctx, [done = std::move(done), seen] { done(seen); });
        return;
    }
    r->done = std::move(done);
    r->late = false;
    r->ready = (events & POLLIN) ? POLLIN : (events & POLLOUT) ? POLLOUT : POLLPRI;
    int opType = (events & POLLIN) ? Reactor::read_op : (events & POLLOUT) ? Reactor::write_op : Reactor::except_op;
    if (timeoutMs >= 0) {
        r->deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        if (r->deadline < r->timerAt) ArmTimer(r);
    }
    WaitOp::Start(std::move(r), opType);
}

}  // namespace

void ForgetFd(int fd) {
    std::shared_ptr<Registration> r;
    std::lock_guard lock(g_mu);
    auto it = g_registered.find(fd);
    if (it == g_registered.end()) return;
    r = std::move(it->second);
    g_registered.erase(it);
    r.reset();
}

void UseAsioLoop(asio::io_context& ctx) {
    asio::use_service<LoopRegistrations>(ctx);
    SetThreadLoop([&ctx](std::function<void()> fn) { asio::post(ctx, std::move(fn)); });
    SetThreadFdWatch([&ctx](int fd, short events, int timeoutMs, std::function<void(short)> done) {
        WatchFd(ctx, fd, events, timeoutMs, std::move(done));
    });
}

}  // namespace taskUtil
