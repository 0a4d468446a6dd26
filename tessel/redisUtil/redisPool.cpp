#include "tessel/redisUtil/redisPool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <hiredis/hiredis.h>
#include <hiredis/sds.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

#include "tessel/fileUtil/fileUtil.h"
#include "tessel/taskUtil/fdLoop.h"

namespace redisUtil {

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1:6379";
constexpr auto kDefaultDialTimeout = std::chrono::seconds(5);
constexpr auto kDefaultIdleTimeout = std::chrono::minutes(5);
constexpr auto kDefaultCommandTimeout = std::chrono::seconds(3);

// Every wait for the server: on a fiber of a loop that watches sockets only the fiber parks and
// the thread serves the others; elsewhere the thread waits. 0: the deadline passed first.
short WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = deadline - Clock::now();
        if (left <= std::chrono::nanoseconds(0)) return 0;
        int ms = int(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
        if (taskUtil::CanWaitFd()) {
            if (short seen = taskUtil::WaitFd(fd, events, ms)) return seen;
            continue;  // woken at the time limit, which may fall just short of the deadline
        }
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, ms);
        if (rc > 0) return p.revents ? p.revents : events;
        if (rc < 0 && errno != EINTR) return POLLERR;
    }
}

// Connections are non-blocking: a socket watched by a loop is let go before it is closed.
void Close(redisContext* ctx) {
    if (!ctx) return;
    if (ctx->fd >= 0) taskUtil::ForgetFd(ctx->fd);
    redisFree(ctx);
}

// "host:port" or "[v6]:port"; an empty host means the local host.
Error splitAddress(const std::string& address, std::string& host, int& port) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return Error::Invalid("dial tcp: address " + address + ": missing port in address");
    host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
    std::string p = address.substr(colon + 1);
    port = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return Error::Invalid("dial tcp " + address + ": invalid port \"" + p + "\"");
        if (port <= 65535) port = port * 10 + (c - '0');
    }
    if (port > 65535) return Error::Invalid("dial tcp: address " + p + ": invalid port");
    if (p.empty() || port == 0) return Error::Invalid("dial tcp " + address + ": invalid port \"" + p + "\"");
    return {};
}

// hiredis words a failed connect as strerror ("Connection refused"); callers and operators
// read the same failure from the other clients as "connect: connection refused".
std::string dialReason(const redisContext* ctx) {
    if (ctx->err != REDIS_ERR_IO) return ctx->errstr;
    std::string text = ctx->errstr;
    if (text == std::strerror(ETIMEDOUT) || text == std::strerror(EINPROGRESS)) return "i/o timeout";
    return "connect: " + fileUtil::GoReason(text);
}

Reply convert(const redisReply* r) {
    Reply out;
    switch (r->type) {
        case REDIS_REPLY_STATUS: out.type = Reply::Type::Status; out.str.assign(r->str, r->len); break;
        case REDIS_REPLY_STRING: out.type = Reply::Type::String; out.str.assign(r->str, r->len); break;
        case REDIS_REPLY_INTEGER: out.type = Reply::Type::Integer; out.integer = r->integer; break;
        case REDIS_REPLY_ARRAY:
            out.type = Reply::Type::Array;
            out.elements.reserve(r->elements);
            for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
            break;
        default: break;
    }
    return out;
}

void Append(redisContext* ctx, const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    std::vector<size_t> lens;
    args.reserve(argv.size());
    lens.reserve(argv.size());
    for (const auto& a : argv) {
        args.push_back(a.data());
        lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(ctx, int(args.size()), args.data(), lens.data()) != REDIS_OK && !ctx->err)
        ctx->err = REDIS_ERR_OOM;
}

Error Lost(const redisContext* ctx) {
    return Error::Unreachable(ctx->errstr[0] ? ctx->errstr : "connection lost");
}

// Sends the commands appended to ctx and reads n replies into out (one each, in order), every
// wait bounded by deadline. Returns how many were answered; on a failure sets broken and the
// error of the rest. A time-out leaves the connection in an unknown state: it is broken too.
size_t Exchange(redisContext* ctx, std::vector<Result>& out, size_t n, Clock::time_point deadline, bool& broken,
                Error& why) {
    auto fail = [&](Error e) {
        broken = true;
        why = std::move(e);
    };
    // A loop's reactor reports a socket's changes, not its state: wait only after a write or a
    // read made no progress (the socket was full, or empty), never after a partial one.
    for (int done = 0; !done;) {
        size_t before = sdslen(ctx->obuf);
        if (redisBufferWrite(ctx, &done) != REDIS_OK) {
            fail(Lost(ctx));
            return 0;
        }
        if (!done && sdslen(ctx->obuf) == before && !WaitFor(ctx->fd, POLLOUT, deadline)) {
            fail(Error::Unreachable("redis: i/o timeout"));
            return 0;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        void* raw = nullptr;
        for (bool stalled = false;;) {
            if (redisGetReplyFromReader(ctx, &raw) != REDIS_OK) {
                fail(Lost(ctx));
                return i;
            }
            if (raw) break;
            if (stalled && !WaitFor(ctx->fd, POLLIN, deadline)) {
                fail(Error::Unreachable("redis: i/o timeout"));
                return i;
            }
            size_t before = ctx->reader->len;
            if (redisBufferRead(ctx) != REDIS_OK) {
                fail(Lost(ctx));
                return i;
            }
            stalled = ctx->reader->len == before;
        }
        auto* reply = static_cast<redisReply*>(raw);
        if (reply->type == REDIS_REPLY_ERROR) out[i].err = Error::Refused(std::string(reply->str, reply->len));
        else out[i].reply = convert(reply);
        freeReplyObject(reply);
    }
    return n;
}

// One command on one context. Sets broken when the connection can no longer be used.
Result Command(redisContext* ctx, const std::vector<std::string>& argv, Clock::time_point deadline, bool& broken) {
    std::vector<Result> out(1);
    Append(ctx, argv);
    if (ctx->err) {
        broken = true;
        return {{}, Lost(ctx)};
    }
    Error why;
    if (Exchange(ctx, out, 1, deadline, broken, why) == 0) return {{}, why};
    return std::move(out[0]);
}

// A connection that sat idle may have been dropped by the server: the write or the first read
// then fails at once, before the server saw the command, so one retry on a fresh one is safe.
bool droppedWhileIdle(const redisContext* ctx) {
    if (ctx->err == REDIS_ERR_EOF) return true;
    return ctx->err == REDIS_ERR_IO &&
           (std::strstr(ctx->errstr, "Broken pipe") || std::strstr(ctx->errstr, "Connection reset"));
}

}  // namespace

RedisPool::RedisPool(RedisConfig config)
    : config_(std::move(config)),
      address_(config_.ConnectionString.empty() ? kDefaultAddress : config_.ConnectionString),
      maxActive_(config_.MaxActive > 0 ? size_t(config_.MaxActive)
                                       : 10 * std::max(1u, std::thread::hardware_concurrency())),
      dialTimeout_(config_.DialConnectTimeout > std::chrono::nanoseconds(0) ? config_.DialConnectTimeout
                                                                             : kDefaultDialTimeout),
      idleTimeout_(config_.IdleTimeout > std::chrono::nanoseconds(0) ? config_.IdleTimeout
                                                                      : kDefaultIdleTimeout) {
    // hiredis writes with write(2): a peer that closed must give EPIPE, not kill the process.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    addressErr_ = splitAddress(address_, host_, port_);
}

RedisPool::~RedisPool() {
    for (auto& c : idle_) Close(c.ctx);
}

std::pair<size_t, size_t> RedisPool::Stats() {
    std::lock_guard lock(mu_);
    return {open_, idle_.size()};
}

std::pair<redisContext*, Error> RedisPool::dial(Clock::time_point deadline) {
    auto fail = [&](Error why) { return std::pair<redisContext*, Error>{nullptr, std::move(why)}; };
    if (addressErr_) return fail(addressErr_);
    deadline = std::min(deadline, Clock::now() + dialTimeout_);
    auto timedOut = [&] { return fail(Error::Unreachable("dial tcp " + address_ + ": i/o timeout")); };
    if (Clock::now() >= deadline) return timedOut();
    // Non-blocking from the start: neither the connect nor any later exchange holds the thread.
    redisContext* ctx = redisConnectNonBlock(host_.c_str(), port_);
    if (!ctx) return fail(Error::Unreachable("dial tcp " + address_ + ": out of memory"));
    if (ctx->err) {
        std::string why = "dial tcp " + address_ + ": " + dialReason(ctx);
        Close(ctx);
        return fail(Error::Unreachable(why));
    }
    short seen = WaitFor(ctx->fd, POLLOUT, deadline);
    if (!seen) {
        Close(ctx);
        return timedOut();
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(ctx->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) {
        Close(ctx);
        if (soErr == ETIMEDOUT) return timedOut();
        return fail(Error::Unreachable("dial tcp " + address_ + ": connect: " + fileUtil::GoReason(std::strerror(soErr))));
    }
    redisEnableKeepAlive(ctx);
    auto setup = [&](const std::vector<std::string>& argv) -> Error {
        bool broken = false;
        return Command(ctx, argv, deadline, broken).err;
    };
    Error err;
    if (!config_.Password.empty()) err = setup({"AUTH", config_.Password});
    if (!err && config_.Database != 0) err = setup({"SELECT", std::to_string(config_.Database)});
    if (err) {
        Close(ctx);
        return fail(err);
    }
    return {ctx, Error{}};
}

std::pair<RedisPool::Conn, Error> RedisPool::acquire(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
        auto now = Clock::now();
        while (!idle_.empty()) {
            Conn c = idle_.back();
            idle_.pop_back();
            if (now - c.lastUsed < idleTimeout_) {
                c.reused = true;
                return {c, Error{}};
            }
            Close(c.ctx);
            --open_;
        }
        if (open_ < maxActive_) {
            ++open_;
            lock.unlock();
            auto [ctx, err] = dial(deadline);
            if (err) {
                lock.lock();
                --open_;
                freed_.notify_one();
                return {Conn{}, err};
            }
            return {Conn{ctx, Clock::now(), false}, Error{}};
        }
        if (now >= deadline) return {Conn{}, Error::Unreachable("redis: connection pool timeout")};
        if (taskUtil::CanWaitFd()) {
            // The connections may be held by fibers of this very thread: park, never block it.
            lock.unlock();
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            taskUtil::WaitFd(-1, 0, int(std::min<int64_t>(left, 2)));
            lock.lock();
        } else {
            freed_.wait_until(lock, deadline);
        }
    }
}

void RedisPool::release(Conn conn, bool broken) {
    std::lock_guard lock(mu_);
    if (broken || conn.ctx->err) {
        Close(conn.ctx);
        --open_;
    } else {
        conn.lastUsed = Clock::now();
        idle_.push_back(conn);
    }
    freed_.notify_one();
}

void RedisPool::dropIdle() {
    std::lock_guard lock(mu_);
    for (auto& c : idle_) Close(c.ctx);
    open_ -= idle_.size();
    idle_.clear();
    freed_.notify_all();
}

Result RedisPool::run(Conn& conn, const std::vector<std::string>& argv, Clock::time_point deadline, bool& broken) {
    if (Clock::now() >= deadline) return {{}, Error::Unreachable("redis: i/o timeout")};
    return Command(conn.ctx, argv, deadline, broken);
}

Result RedisPool::Do(const std::vector<std::string>& argv) {
    return Do(argv, Clock::now() + kDefaultCommandTimeout);
}

Result RedisPool::Do(const std::vector<std::string>& argv, Clock::time_point deadline) {
    if (argv.empty()) return {{}, Error::Invalid("redis: empty command")};
    for (int attempt = 0;; ++attempt) {
        auto [conn, err] = acquire(deadline);
        if (err) return {{}, err};
        bool broken = false;
        Result res = run(conn, argv, deadline, broken);
        bool retry = broken && conn.reused && attempt == 0 && droppedWhileIdle(conn.ctx);
        release(conn, broken);
        if (!retry) return res;
        // The server dropped one idle connection (a restart, its idle time-out): the others
        // idle as long are gone too, so the retry must not land on one of them.
        dropIdle();
    }
}

std::vector<Result> RedisPool::DoAll(const std::vector<std::vector<std::string>>& argvs, Clock::time_point deadline) {
    if (argvs.size() == 1) return {Do(argvs[0], deadline)};
    std::vector<Result> out(argvs.size());
    if (argvs.empty()) return out;
    for (int attempt = 0;; ++attempt) {
        auto [conn, err] = acquire(deadline);
        if (err) {
            for (auto& r : out) r.err = err;
            return out;
        }
        if (Clock::now() >= deadline) {
            release(conn, false);
            for (auto& r : out) r.err = Error::Unreachable("redis: i/o timeout");
            return out;
        }
        for (const auto& argv : argvs) Append(conn.ctx, argv);
        bool broken = conn.ctx->err != 0;
        Error why = broken ? Lost(conn.ctx) : Error{};
        size_t i = broken ? 0 : Exchange(conn.ctx, out, out.size(), deadline, broken, why);
        if (!broken) {
            release(conn, false);
            return out;
        }
        // Nothing was answered on a connection the server had dropped while it sat idle: the
        // server saw none of them, and they may all go again on a fresh one.
        bool retry = i == 0 && conn.reused && attempt == 0 && droppedWhileIdle(conn.ctx);
        release(conn, true);
        if (retry) {
            out.assign(argvs.size(), Result{});
            dropIdle();
            continue;
        }
        for (; i < argvs.size(); ++i) out[i].err = why;
        return out;
    }
}

std::pair<std::string, Error> RedisPool::Ping(Clock::time_point deadline) {
    Result res = Do({"PING"}, deadline);
    if (res.err) return {{}, res.err};
    return {res.reply.str, Error{}};
}

std::shared_ptr<RedisPool> NewRedisPool(const RedisConfig& config) { return std::make_shared<RedisPool>(config); }

}  // namespace redisUtil
