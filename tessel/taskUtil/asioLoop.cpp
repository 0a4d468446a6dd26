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

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/fiber.h"

namespace taskUtil {
namespace {

namespace asio = boost::asio;

// A socket lent to one loop's reactor. It stays registered between waits (a registration is two
// system calls), until the socket is about to be closed (ForgetFd) or a fiber of another loop
// waits on it; it is never closed here: it belongs to its client library.
struct Registration {
    explicit Registration(asio::io_context& c) : ctx(&c), sd(c), timer(c) {}
    ~Registration() { sd.release(); }
    asio::io_context* ctx;
    asio::posix::stream_descriptor sd;
    asio::steady_timer timer;
    std::function<void(short)> done;
    uint64_t wait = 0;  // which wait a time-out belongs to
    bool late = false;
};

std::mutex g_mu;
std::unordered_map<int, std::shared_ptr<Registration>> g_registered;

// The registration of fd with ctx, made (and taken from another loop) when needed.
std::shared_ptr<Registration> Registered(asio::io_context& ctx, int fd) {
    std::shared_ptr<Registration> r, other;
    std::lock_guard lock(g_mu);
    auto it = g_registered.find(fd);
    if (it != g_registered.end()) {
        if (it->second->ctx == &ctx) return it->second;
        other = std::move(it->second);  // released here, under the lock, so no loop meets it half-gone
        g_registered.erase(it);
        other.reset();
    }
    r = std::make_shared<Registration>(ctx);
    boost::system::error_code ec;
    r->sd.assign(fd, ec);
    if (ec) return nullptr;
    g_registered.emplace(fd, r);
    return r;
}

void Timed(asio::io_context& ctx, int timeoutMs, std::function<void(short)> done) {
    auto t = std::make_shared<asio::steady_timer>(ctx, std::chrono::milliseconds(std::max(timeoutMs, 0)));
    t->async_wait([t, done = std::move(done)](const boost::system::error_code&) { done(0); });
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
    uint64_t wait = ++r->wait;
    using W = asio::posix::descriptor_base::wait_type;
    W type = (events & POLLIN) ? W::wait_read : (events & POLLOUT) ? W::wait_write : W::wait_error;
    short ready = (events & POLLIN) ? POLLIN : (events & POLLOUT) ? POLLOUT : POLLPRI;
    if (timeoutMs >= 0) {
        r->timer.expires_after(std::chrono::milliseconds(timeoutMs));
        // Weak: the registration must end where its socket is still open (see ForgetFd).
        r->timer.async_wait([weak = std::weak_ptr<Registration>(r), wait](const boost::system::error_code& e) {
            std::shared_ptr<Registration> r = weak.lock();
            if (e || !r || r->wait != wait || !r->done) return;
            r->late = true;
            r->sd.cancel();
        });
    }
    r->sd.async_wait(type, [r, ready](const boost::system::error_code& e) {
        r->timer.cancel();
        short seen = !e ? ready : (e == asio::error::operation_aborted && r->late) ? short(0) : short(POLLERR);
        std::function<void(short)> done = std::move(r->done);
        r->done = nullptr;
        if (done) done(seen);
    });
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
    SetThreadLoop([&ctx](std::function<void()> fn) { asio::post(ctx, std::move(fn)); });
    SetThreadFdWatch([&ctx](int fd, short events, int timeoutMs, std::function<void(short)> done) {
        WatchFd(ctx, fd, events, timeoutMs, std::move(done));
    });
}

}  // namespace taskUtil
