#include "tessel/taskUtil/asioLoop.h"

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/fiber.h"

namespace taskUtil {
namespace {

namespace asio = boost::asio;

// One wait for one socket. The descriptor is lent to the reactor for the wait only and given
// back (not closed) after it: the socket belongs to its client library, which may close it or
// move it to another thread's loop afterwards.
struct Watch {
    explicit Watch(asio::io_context& ctx) : sd(ctx), timer(ctx) {}
    asio::posix::stream_descriptor sd;
    asio::steady_timer timer;
    std::function<void(short)> done;
    bool late = false;
};

void WatchFd(asio::io_context& ctx, int fd, short events, int timeoutMs, std::function<void(short)> done) {
    auto w = std::make_shared<Watch>(ctx);
    boost::system::error_code ec;
    w->sd.assign(fd, ec);
    if (ec) {
        // Not watchable by this reactor: wait with the thread, as a loop without fibers would.
        pollfd p{fd, events, 0};
        short seen = ::poll(&p, 1, timeoutMs) > 0 ? p.revents : 0;
        asio::post(ctx, [done = std::move(done), seen] { done(seen); });
        return;
    }
    w->done = std::move(done);
    using W = asio::posix::descriptor_base::wait_type;
    W type = (events & POLLIN) ? W::wait_read : (events & POLLOUT) ? W::wait_write : W::wait_error;
    short ready = (events & POLLIN) ? POLLIN : (events & POLLOUT) ? POLLOUT : POLLPRI;
    if (timeoutMs >= 0) {
        w->timer.expires_after(std::chrono::milliseconds(timeoutMs));
        w->timer.async_wait([w](const boost::system::error_code& e) {
            if (e) return;
            w->late = true;
            w->sd.cancel();
        });
    }
    w->sd.async_wait(type, [w, ready](const boost::system::error_code& e) {
        w->timer.cancel();
        w->sd.release();
        short seen = !e ? ready : (e == asio::error::operation_aborted && w->late) ? short(0) : short(POLLERR);
        std::function<void(short)> done = std::move(w->done);
        done(seen);
    });
}

}  // namespace

void UseAsioLoop(asio::io_context& ctx) {
    SetThreadLoop([&ctx](std::function<void()> fn) { asio::post(ctx, std::move(fn)); });
    SetThreadFdWatch([&ctx](int fd, short events, int timeoutMs, std::function<void(short)> done) {
        WatchFd(ctx, fd, events, timeoutMs, std::move(done));
    });
}

}  // namespace taskUtil
