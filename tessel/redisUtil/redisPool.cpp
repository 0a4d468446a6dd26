#include "tessel/redisUtil/redisPool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <thread>

#include "tessel/fileUtil/fileUtil.h"

namespace redisUtil {

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1:6379";
constexpr auto kDefaultDialTimeout = std::chrono::seconds(5);
constexpr auto kDefaultIdleTimeout = std::chrono::minutes(5);
constexpr auto kDefaultCommandTimeout = std::chrono::seconds(3);

timeval toTimeval(std::chrono::nanoseconds d) {
    if (d < std::chrono::microseconds(1)) d = std::chrono::microseconds(1);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return timeval{time_t(us / 1000000), suseconds_t(us % 1000000)};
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

// One command on one context. Sets broken when the connection can no longer be used.
Result command(redisContext* ctx, const std::vector<std::string>& argv, bool& broken) {
    std::vector<const char*> args;
    std::vector<size_t> lens;
    for (const auto& a : argv) {
        args.push_back(a.data());
        lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(redisCommandArgv(ctx, int(args.size()), args.data(), lens.data()));
    if (!reply) {
        broken = true;
        // A blocking read or write that ran out of time reports EAGAIN's text; say what happened.
        if (ctx->err == REDIS_ERR_IO && std::strcmp(ctx->errstr, std::strerror(EAGAIN)) == 0)
            return {{}, Error::Unreachable("redis: i/o timeout")};
        return {{}, Error::Unreachable(ctx->errstr[0] ? ctx->errstr : "connection lost")};
    }
    Result res;
    if (reply->type == REDIS_REPLY_ERROR) res.err = Error::Refused(std::string(reply->str, reply->len));
    else res.reply = convert(reply);
    freeReplyObject(reply);
    return res;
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
    for (auto& c : idle_) redisFree(c.ctx);
}

std::pair<size_t, size_t> RedisPool::Stats() {
    std::lock_guard lock(mu_);
    return {open_, idle_.size()};
}

std::pair<redisContext*, Error> RedisPool::dial(Clock::time_point deadline) {
    auto fail = [&](Error why) { return std::pair<redisContext*, Error>{nullptr, std::move(why)}; };
    if (addressErr_) return fail(addressErr_);
    auto timeout = std::min<std::chrono::nanoseconds>(dialTimeout_, deadline - Clock::now());
    if (timeout <= std::chrono::nanoseconds(0)) return fail(Error::Unreachable("dial tcp " + address_ + ": i/o timeout"));
    redisContext* ctx = redisConnectWithTimeout(host_.c_str(), port_, toTimeval(timeout));
    if (!ctx) return fail(Error::Unreachable("dial tcp " + address_ + ": out of memory"));
    if (ctx->err) {
        std::string why = "dial tcp " + address_ + ": " + dialReason(ctx);
        redisFree(ctx);
        return fail(Error::Unreachable(why));
    }
    redisEnableKeepAlive(ctx);
    auto setup = [&](const std::vector<std::string>& argv) -> Error {
        auto left = deadline - Clock::now();
        if (left <= std::chrono::nanoseconds(0)) return Error::Unreachable("i/o timeout");
        redisSetTimeout(ctx, toTimeval(left));
        bool broken = false;
        return command(ctx, argv, broken).err;
    };
    Error err;
    if (!config_.Password.empty()) err = setup({"AUTH", config_.Password});
    if (!err && config_.Database != 0) err = setup({"SELECT", std::to_string(config_.Database)});
    if (err) {
        redisFree(ctx);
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
            redisFree(c.ctx);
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
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= maxActive_)
            return {Conn{}, Error::Unreachable("redis: connection pool timeout")};
    }
}

void RedisPool::release(Conn conn, bool broken) {
    std::lock_guard lock(mu_);
    if (broken || conn.ctx->err) {
        redisFree(conn.ctx);
        --open_;
    } else {
        conn.lastUsed = Clock::now();
        idle_.push_back(conn);
    }
    freed_.notify_one();
}

void RedisPool::dropIdle() {
    std::lock_guard lock(mu_);
    for (auto& c : idle_) redisFree(c.ctx);
    open_ -= idle_.size();
    idle_.clear();
    freed_.notify_all();
}

Result RedisPool::run(Conn& conn, const std::vector<std::string>& argv, Clock::time_point deadline, bool& broken) {
    auto left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds(0)) return {{}, Error::Unreachable("redis: i/o timeout")};
    redisSetTimeout(conn.ctx, toTimeval(left));
    return command(conn.ctx, argv, broken);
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
        bool broken = false;
        auto left = deadline - Clock::now();
        if (left <= std::chrono::nanoseconds(0)) {
            release(conn, false);
            for (auto& r : out) r.err = Error::Unreachable("redis: i/o timeout");
            return out;
        }
        redisSetTimeout(conn.ctx, toTimeval(left));
        for (const auto& argv : argvs) {
            std::vector<const char*> args;
            std::vector<size_t> lens;
            for (const auto& a : argv) {
                args.push_back(a.data());
                lens.push_back(a.size());
            }
            if (redisAppendCommandArgv(conn.ctx, int(args.size()), args.data(), lens.data()) != REDIS_OK) broken = true;
        }
        size_t i = 0;
        for (; i < argvs.size() && !broken; ++i) {
            void* raw = nullptr;
            if (redisGetReply(conn.ctx, &raw) != REDIS_OK || !raw) {
                broken = true;
                break;
            }
            auto* reply = static_cast<redisReply*>(raw);
            if (reply->type == REDIS_REPLY_ERROR) out[i].err = Error::Refused(std::string(reply->str, reply->len));
            else out[i].reply = convert(reply);
            freeReplyObject(reply);
        }
        if (!broken) {
            release(conn, false);
            return out;
        }
        // Nothing was answered on a connection the server had dropped while it sat idle: the
        // server saw none of them, and they may all go again on a fresh one.
        bool retry = i == 0 && conn.reused && attempt == 0 && droppedWhileIdle(conn.ctx);
        Error why = Error::Unreachable(conn.ctx->err == REDIS_ERR_IO && std::strcmp(conn.ctx->errstr, std::strerror(EAGAIN)) == 0
                                           ? std::string("redis: i/o timeout")
                                           : std::string(conn.ctx->errstr[0] ? conn.ctx->errstr : "connection lost"));
        release(conn, true);
        if (retry) {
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
