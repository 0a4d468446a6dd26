// Listening, the accept loop, one coroutine per connection, and the orderly stop.
#include <utility>

#include <dlfcn.h>
#include <strings.h>

#include <gperftools/malloc_extension.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <sys/socket.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tessel/fileUtil/fileUtil.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/httpUtil/requestParser.h"
#include "tessel/httpUtil/tls.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/notifyUtil/notifyUtil.h"
#include "tessel/pprofUtil/pprofUtil.h"
#include "tessel/taskUtil/asioLoop.h"
#include "tessel/taskUtil/fiber.h"
#include "tessel/taskUtil/taskUtil.h"


namespace httpUtil {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// The server's coroutines and streams name the loop's own executor type: the type-erased default
// costs a copy and a dispatch through it at each step of every request.
using Executor = asio::io_context::executor_type;
template <class T = void>
using awaitable = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> use_awaitable;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using TcpStream = beast::basic_stream<tcp, Executor>;

// "Date" changes once a second; build it once per second and thread.
std::string_view DateHeader() {
    thread_local std::time_t last = 0;
    thread_local char buf[64];
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        std::tm tm;
        gmtime_r(&now, &tm);
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    }
    return buf;
}

std::string FormatPeer(const tcp::endpoint& ep) {
    auto addr = ep.address();
    // Clients of a dual-stack listener show their IPv4 address, as Go reports them.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

// The peer's address without its port, as admission and the refusal lines name it.
std::string PeerHost(const tcp::endpoint& ep) {
    std::string p = FormatPeer(ep);
    return p.substr(0, p.rfind(':'));
}

// Go spells socket errors in lower case ("bind: address already in use").
std::string GoError(const char* op, const boost::system::error_code& ec) {
    return std::string(op) + ": " + fileUtil::GoReason(ec.message());
}

struct Reply {
    int status = 200;
    bool close = false;
    bool head = false;
};

// Serialises the writer's reply: status line, its fields, Date, Content-Length, the default
// content type for a non-empty body without one, and Connection when it changes.
std::string BuildHead(const ResponseWriter& w, const Reply& r, bool http10KeepAlive) {
    std::string h;
    h.reserve(256);
    h += "HTTP/1.1 ";
    h += std::to_string(r.status);
    h += ' ';
    h.append(StatusText(r.status));
    h += "\r\n";
    bool haveType = false;
    for (const auto& [n, v] : w.Headers()) {
        if (n.size() == 12 && strncasecmp(n.data(), "Content-Type", 12) == 0) haveType = true;
        if (n.size() == 14 && strncasecmp(n.data(), "Content-Length", 14) == 0) continue;
        h += n;
        h += ": ";
        h += v;
        h += "\r\n";
    }
    if (!haveType && !w.Body().empty()) h += "Content-Type: text/plain; charset=utf-8\r\n";
    h += "Date: ";
    h.append(DateHeader());
    h += "\r\nContent-Length: ";
    h += std::to_string(w.Body().size());
    h += "\r\n";
    if (r.close) h += "Connection: close\r\n";
    else if (http10KeepAlive) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    return h;
}

// Runs a handler on a fiber. Most end without parking; one that parked ends later, on a turn of
// this thread's loop, and the connection goes on from there. A fault leaves the fiber as a value
// and is raised again here, where it ends the connection as it would without fibers.
awaitable<void> OnFiber(const Handler& handler, ResponseWriter& w, const Request& req) {
    std::exception_ptr fault;
    auto resume = std::make_shared<std::function<void()>>();
    auto call = [&] {
        try {
            handler(w, req);
        } catch (...) {
            fault = std::current_exception();
        }
    };
    // Named, not written inside the co_await: g++ 12 destroys a capturing lambda temporary of a
    // co_await expression twice, which released `resume` once too often.
    auto wake = [resume] { (*resume)(); };
    auto initiate = [resume](auto completion) {
        auto held = std::make_shared<decltype(completion)>(std::move(completion));
        *resume = [held] { asio::post(std::move(*held)); };
    };
    if (!taskUtil::RunOnFiber(call, wake)) {
        co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(initiate, use_awaitable);
    }
    if (fault) std::rethrow_exception(fault);
}

class Connection;

}  // namespace

// What the accept loop, the connections and Shutdown share.
struct Server::State {
    State(const ServeMux& m, const ServerOptions& o) : mux(m), opt(o) {}
    const ServeMux& mux;
    const ServerOptions opt;
    // Each server thread runs an io_context of its own; connections are dealt to them in turn, so
    // a connection's work never crosses threads (no strands, no cross-thread wake-ups).
    std::vector<std::unique_ptr<asio::io_context>> ctxs;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::atomic<bool> stopping{false};
    // Live connections per context, touched only on that context's thread.
    std::vector<std::unordered_set<Connection*>> live;
    // Set when a large buffer was freed; the release tick hands the memory back to the system.
    std::atomic<bool> releasePending{false};
    mutable std::mutex mu;
    std::condition_variable allClosed;
    size_t open = 0;  // under mu
    // Accepted and not yet closed, handshakes and sessions alike; the most since the last
    // release of memory.
    std::atomic<size_t> connections{0}, peak{0};
    std::mutex handshakeMu;
    size_t handshakes = 0;                                    // under handshakeMu
    std::unordered_map<std::string, size_t> handshakesFrom;  // under handshakeMu
};

namespace {

using State = Server::State;

// Buffers above this were a body, not a request head: their memory goes back to the system.
constexpr size_t kLargeBuffer = 64 * 1024;
// What a refused client may still send after its reply is read and dropped, so that closing does
// not reset the connection before the client has read the reply; beyond this it is cut.
constexpr size_t kDrainBytes = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);

// A Transfer-Encoding other than exactly "chunked", or beside Content-Length, leaves the body's
// end unknown: read as no body, its bytes would be served as the next request. Refused instead.
bool FramingOk(const RawRequest& head) {
    size_t codings = 0;
    std::string_view value;
    for (const auto& f : head) {
        if (f.name() != http::field::transfer_encoding) continue;
        ++codings;
        value = {f.value().data(), f.value().size()};
    }
    if (codings == 0) return true;
    if (codings > 1 || head.count(http::field::content_length) > 0) return false;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return beast::iequals(beast::string_view(value.data(), value.size()), "chunked");
}

// Over TLS a peer that closes without its close_notify ends the stream "truncated"; for the
// request that is the same as the end of a plain stream.
boost::system::error_code PlainEnd(const boost::system::error_code& ec, bool gotSome) {
    if (ec != asio::ssl::error::stream_truncated) return ec;
    return gotSome ? http::error::partial_message : http::error::end_of_stream;
}

// The page of a route without a handler: its redirect (301) or its error (400, 404). True when
// the connection closes after it.
bool WriteRoutePage(const ServeMux::Route& route, const RawRequest& raw, ResponseWriter& w) {
    if (route.status == 301) {
        // The query is kept as sent: a header must not carry its raw UTF-8.
        w.SetHeader("Location", HexEscapeNonAscii(route.location));
        if (raw.method() == http::verb::get || raw.method() == http::verb::head) {
            w.SetHeader("Content-Type", "text/html; charset=utf-8");
            w.WriteHeader(301);
            // The query is the client's own text: it must not become markup.
            w.Write("<a href=\"" + HtmlEscape(route.location) + "\">Moved Permanently</a>.\n\n");
        }
        w.WriteHeader(301);
        return false;
    }
    w.WriteHeader(route.status);
    w.Write(route.status == 404 ? "404 page not found\n" : "400 Bad Request");
    return route.status == 400;
}

// A failed handshake (a plain HTTP request, a scanner, a client that does not trust the
// certificate) closes its connection; a client that repeats it writes one line a second.
void LogHandshakeFailure(const std::string& peerHost, const boost::system::error_code& ec) {
    logUtilPlus::WarnLog("%s", "http: TLS handshake error from " + peerHost + ": " + ec.message());
}

// What the server's stop needs of a connection, whatever its stream.
class Connection {
public:
    virtual ~Connection() = default;
    /// Shutdown: a connection waiting for its next request ends now.
    virtual void CloseIfIdle() = 0;
    /// Shutdown, after the grace period: whatever it is doing ends.
    virtual void Cut() = 0;
};

using PlainStream = TcpStream;
using TlsStream = beast::ssl_stream<TcpStream>;

// One connection's requests, one after the other, as Beast's session loop reads them: the TLS
// handshake when there is one, then per request its head, the head's checks, the body, the
// handler and the reply, until the connection is not kept alive.
template <class Stream>
class Session final : public Connection {
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

public:
    template <class... StreamArgs>
    Session(State& state, size_t ctx, StreamArgs&&... streamArgs)
        : stream_(std::forward<StreamArgs>(streamArgs)...), s_(state), mux_(state.mux), opt_(state.opt), ctx_(ctx) {}

    awaitable<void> Run() {
        taskUtil::TaskScope scope("http-conn");
        Registration reg(*this);
        boost::system::error_code ec;
        auto ep = Tcp().socket().remote_endpoint(ec);
        if (ec) co_return;
        peer_ = FormatPeer(ep);
        if constexpr (kTls) {
            if (s_.stopping || !co_await Handshake()) co_return;
        }
        for (bool first = true;; first = false) {
            if (buf_.size() == 0) {
                if (s_.stopping) break;
                if (!co_await WaitFirstByte(first ? opt_.headerTimeoutSeconds : opt_.idleTimeoutSeconds)) break;
            }
            if (!co_await ServeOne()) break;
            if (s_.stopping) break;
            // A large body's buffer is not kept for the next request.
            if (buf_.capacity() > kLargeBuffer && buf_.size() < kLargeBuffer) {
                buf_.shrink_to_fit();
                s_.releasePending = true;
            }
        }
        if constexpr (kTls) co_await SendCloseNotify();
        Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
        if (drain_) co_await Drain();
    }

    void CloseIfIdle() override {
        if (idle_) Tcp().cancel();
    }
    void Cut() override { Tcp().close(); }

    // TLS: the handshake must end by deadline; slot is given back once it has.
    void HandshakeBy(std::chrono::steady_clock::time_point deadline, std::function<void()> release) {
        handshakeDeadline_ = deadline;
        releaseHandshake_ = std::move(release);
    }

private:
    Stream stream_;
    std::chrono::steady_clock::time_point handshakeDeadline_{};
    std::function<void()> releaseHandshake_;
    State& s_;
    const ServeMux& mux_;
    const ServerOptions& opt_;
    const size_t ctx_;
    beast::flat_buffer buf_;
    std::string peer_;
    bool idle_ = false;   // waiting for the first byte of a request (or for the handshake)
    bool drain_ = false;  // refused before its body: drop what the client still sends

    // The TCP stream under the TLS one: time-outs, cancelling and closing act there.
    TcpStream& Tcp() { return beast::get_lowest_layer(stream_); }

    // Counts the connection in and out, so Shutdown can reach it and see when all are gone.
    struct Registration {
        explicit Registration(Session& c) : c(c) {
            c.s_.live[c.ctx_].insert(&c);
            std::lock_guard lk(c.s_.mu);
            ++c.s_.open;
        }
        ~Registration() {
            c.s_.live[c.ctx_].erase(&c);
            if (c.buf_.capacity() > kLargeBuffer) c.s_.releasePending = true;
            std::lock_guard lk(c.s_.mu);
            if (--c.s_.open == 0) c.s_.allClosed.notify_all();
        }
        Session& c;
    };

    // The TLS handshake, bound by the handshake time-out from the accept on. It has no request
    // yet, so the stop closes it as an idle connection.
    awaitable<bool> Handshake() {
        boost::system::error_code ec;
        if (handshakeDeadline_ == std::chrono::steady_clock::time_point{})
            handshakeDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(opt_.handshakeTimeoutSeconds);
        Tcp().expires_at(handshakeDeadline_);
        idle_ = true;
        co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        idle_ = false;
        Tcp().expires_never();
        if (releaseHandshake_) std::exchange(releaseHandshake_, nullptr)();
        // The port is left out: one client's failures fold into one line.
        if (ec && !s_.stopping) LogHandshakeFailure(peer_.substr(0, peer_.rfind(':')), ec);
        co_return !ec;
    }

    // Sends this side's close_notify within a short bound. Marked as received already, the
    // client's is not waited for: many clients close without one.
    awaitable<void> SendCloseNotify() {
        SSL* ssl = stream_.native_handle();
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
        Tcp().expires_after(kDrainTime);
        boost::system::error_code ec;
        co_await stream_.async_shutdown(asio::redirect_error(use_awaitable, ec));
        Tcp().expires_never();
    }

    // Waits for the first byte of the next request.
    awaitable<bool> WaitFirstByte(int timeoutSeconds) {
        boost::system::error_code ec;
        Tcp().expires_after(std::chrono::seconds(timeoutSeconds));
        idle_ = true;
        size_t n = co_await stream_.async_read_some(buf_.prepare(4096), asio::redirect_error(use_awaitable, ec));
        idle_ = false;
        if (ec) co_return false;
        buf_.commit(n);
        co_return true;
    }

    // Below TLS: what a refused client still sends is dropped unread, encrypted or not.
    awaitable<void> Drain() {
        std::array<char, 4096> sink;
        size_t total = 0;
        Tcp().expires_after(kDrainTime);
        while (total < kDrainBytes) {
            boost::system::error_code ec;
            size_t n = co_await Tcp().async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            total += n;
        }
    }

    awaitable<void> WriteSimple(int status, std::string_view body) {
        ResponseWriter w;
        w.Write(body);
        Reply r{status, true, false};
        co_await Send(w, r, false);
    }

    awaitable<void> Send(const ResponseWriter& w, const Reply& r, bool http10KeepAlive) {
        std::string head = BuildHead(w, r, http10KeepAlive);
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                               asio::buffer(r.head ? std::string_view() : std::string_view(w.Body()))};
        // Written piece by piece until all is out: over TLS one write_some takes at most the
        // first buffer, and async_write on the TLS stream was seen to end after the head alone.
        boost::system::error_code ec;
        for (auto& b : bufs) {
            while (b.size() > 0) {
                size_t n = co_await stream_.async_write_some(b, asio::redirect_error(use_awaitable, ec));
                if (ec) co_return;
                b += n;
            }
        }
    }

    // Reads, routes and answers one request; false when the connection must close.
    awaitable<bool> ServeOne() {
        RequestParser parser;
        if (!co_await ReadHead(parser)) co_return false;
        const RawRequest& raw = parser.get();
        if (!FramingOk(raw)) {
            co_await WriteSimple(400, "400 Bad Request");
            drain_ = true;
            co_return false;
        }
        // The route's head check runs before a byte of the body is buffered.
        auto route = mux_.Find({raw.target().data(), raw.target().size()});
        if (co_await RefusedBeforeBody(route, raw)) co_return false;

        errorUtil::Error bodyError = co_await ReadBody(parser);
        bool bodyWhole = !bodyError;
        if (raw.body().capacity() > kLargeBuffer) s_.releasePending = true;

        Request req(raw, peer_, std::move(bodyError));
        ResponseWriter w;
        Reply r;
        r.head = raw.method() == http::verb::head;
        co_await Dispatch(route, req, w, r);
        r.status = w.Status();
        // Once the server is stopping, the reply is the connection's last.
        bool keep = raw.keep_alive() && bodyWhole && !r.close && !s_.stopping;
        r.close = !keep;
        co_await Send(w, r, keep && raw.version() == 10);
        co_return keep;
    }

    // The request head, within the header bound and time-out; a head that cannot be read is
    // answered (431, 400) when the client can still read. False when the connection must close.
    awaitable<bool> ReadHead(RequestParser& parser) {
        boost::system::error_code ec;
        parser.header_limit(std::uint32_t(opt_.maxHeaderBytes));
        // The body's bound is applied in ReadBody, after the handler-independent checks.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        Tcp().expires_after(std::chrono::seconds(opt_.headerTimeoutSeconds));
        co_await http::async_read_header(stream_, buf_, parser, asio::redirect_error(use_awaitable, ec));
        ec = PlainEnd(ec, parser.got_some());
        if (ec) {
            if (ec == http::error::header_limit) co_await WriteSimple(431, "431 Request Header Fields Too Large");
            else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                     ec.category() == boost::system::error_code(http::error::partial_message).category())
                co_await WriteSimple(400, "400 Bad Request");
            co_return false;
        }
        Tcp().expires_never();
        co_return true;
    }

    // The route's check of the head: a reply it writes is sent instead and the body is never
    // read. True when it refused the request (the connection then closes).
    awaitable<bool> RefusedBeforeBody(const ServeMux::Route& route, const RawRequest& raw) {
        if (!route.beforeBody) co_return false;
        ResponseWriter w;
        (*route.beforeBody)(w, Request(raw, peer_));
        if (!w.Written()) co_return false;
        Reply r{w.Status(), true, raw.method() == http::verb::head};
        co_await Send(w, r, false);
        drain_ = true;
        co_return true;
    }

    // The body, within max_body_bytes and the body time-out, after "100 Continue" when the
    // client waits for it. The error for the handler; none when the body was read whole.
    awaitable<errorUtil::Error> ReadBody(RequestParser& parser) {
        using errorUtil::Error;
        if (parser.is_done()) co_return Error();
        auto len = parser.content_length();
        if (len && *len > opt_.maxBodyBytes)
            co_return Error::Invalid("http: request body too large (limit " + std::to_string(opt_.maxBodyBytes) +
                                     " bytes, Content-Length " + std::to_string(*len) + ")");
        boost::system::error_code ec;
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(stream_, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
        }
        parser.body_limit(opt_.maxBodyBytes);
        // A body that stops coming must not hold the connection and its buffer for ever.
        Tcp().expires_after(std::chrono::seconds(opt_.bodyTimeoutSeconds));
        if (!ec) co_await http::async_read(stream_, buf_, parser, asio::redirect_error(use_awaitable, ec));
        Tcp().expires_never();
        ec = PlainEnd(ec, true);
        if (ec == http::error::body_limit)
            co_return Error::Invalid("http: request body too large (limit " + std::to_string(opt_.maxBodyBytes) +
                                     " bytes, chunked body longer)");
        if (ec) co_return Error::Unreachable(ec == http::error::partial_message ? std::string("unexpected EOF") : ec.message());
        co_return Error();
    }

    // The route's handler, on a fiber unless the server runs without; or the page of a route
    // without one.
    awaitable<void> Dispatch(const ServeMux::Route& route, const Request& req, ResponseWriter& w, Reply& r) {
        // Shows the request on the profiler's trace page while a trace is collected.
        pprofUtil::Span span("http", req.Target());
        if (route.handler) {
            if (opt_.fibers) co_await OnFiber(*route.handler, w, req);
            else (*route.handler)(w, req);
        } else if (route.asyncHandler) {
            // An async handler is written for the default executor: it runs as a coroutine of
            // its own on this loop, and this one waits for its end (or its exception).
            co_await asio::co_spawn(Tcp().get_executor(), (*route.asyncHandler)(w, req), use_awaitable);
        } else {
            r.close = WriteRoutePage(route, req.Raw(), w);
        }
    }
};

// A refused connection is closed at once; its line names the address alone, so that one
// client's refusals fold into one line a second.
void LogRefused(const std::string& host, const std::string& why) {
    logUtilPlus::WarnLog("%s", "http: connection from " + host + " refused: " + why);
}

// A handshake under way, counted overall and per address while it lasts.
class HandshakeSlot {
public:
    HandshakeSlot(State& s, std::string host) : s_(s), host_(std::move(host)) {}
    ~HandshakeSlot() { Release(); }
    HandshakeSlot(const HandshakeSlot&) = delete;
    HandshakeSlot& operator=(const HandshakeSlot&) = delete;

    // Empty when taken; otherwise why not.
    std::string Take() {
        std::lock_guard lk(s_.handshakeMu);
        if (s_.opt.maxHandshakes && s_.handshakes >= s_.opt.maxHandshakes)
            return std::to_string(s_.handshakes) + " TLS handshakes under way, the most allowed";
        size_t& from = s_.handshakesFrom[host_];
        if (s_.opt.maxHandshakesPerAddress && from >= s_.opt.maxHandshakesPerAddress)
            return std::to_string(from) + " TLS handshakes under way from this address, the most allowed";
        ++from;
        ++s_.handshakes;
        held_ = true;
        return {};
    }
    void Release() {
        if (!held_) return;
        held_ = false;
        std::lock_guard lk(s_.handshakeMu);
        --s_.handshakes;
        auto it = s_.handshakesFrom.find(host_);
        if (it != s_.handshakesFrom.end() && --it->second == 0) s_.handshakesFrom.erase(it);
    }

private:
    State& s_;
    const std::string host_;
    bool held_ = false;
};

// Waits until sock has a byte to read, by deadline: false on the time-out, an error or the stop.
awaitable<bool> FirstByte(Socket& sock, std::chrono::steady_clock::time_point deadline) {
    // The timer's handler may run after this frame is gone: what it touches lives apart.
    struct Watch {
        Socket* sock;
        bool late = false;
    };
    auto watch = std::make_shared<Watch>(Watch{&sock});
    struct Forget {
        std::shared_ptr<Watch> w;
        ~Forget() { w->sock = nullptr; }
    } forget{watch};
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor> timer(
        sock.get_executor());
    timer.expires_at(deadline);
    timer.async_wait([watch](const boost::system::error_code& e) {
        if (e || !watch->sock) return;
        watch->late = true;
        boost::system::error_code ignored;
        watch->sock->cancel(ignored);
    });
    boost::system::error_code ec;
    co_await sock.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
    timer.cancel();
    if (ec || watch->late) co_return false;
    // Readable may mean closed: a client that leaves without a word costs no TLS state either.
    char byte;
    co_return ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

awaitable<void> Serve(Socket sock, State& state, size_t ctx) {
    // Counted out when it closes; once most of a wave has gone, its memory goes back.
    struct Counted {
        State& s;
        ~Counted() {
            size_t now = --s.connections, peak = s.peak.load(std::memory_order_relaxed);
            if (peak >= 64 && now <= peak / 2) {
                s.peak = now;
                s.releasePending = true;
            }
        }
    } counted{state};
    if (state.opt.tls) {
        boost::system::error_code ec;
        auto ep = sock.remote_endpoint(ec);
        if (ec) co_return;
        std::string host = PeerHost(ep);
        const ServerOptions& opt = state.opt;
        std::string bare = host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
        if (opt.admitBeforeHandshake && !opt.admitBeforeHandshake(bare)) {
            LogRefused(host, "address not admitted, closed before the TLS handshake");
            co_return;
        }
        HandshakeSlot slot(state, host);
        if (std::string why = slot.Take(); !why.empty()) {
            LogRefused(host, why);
            co_return;
        }
        // The TLS state (some 100 KB with its buffers) is made only once the client has spoken.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.handshakeTimeoutSeconds);
        if (!co_await FirstByte(sock, deadline) || state.stopping) co_return;
        Session<TlsStream> s(state, ctx, TcpStream(std::move(sock)), *state.opt.tls);
        s.HandshakeBy(deadline, [&slot] { slot.Release(); });
        co_await s.Run();
    } else {
        Session<PlainStream> s(state, ctx, std::move(sock));
        co_await s.Run();
    }
}

// Out of descriptors, accepting only fails again at once: back off (5 ms, doubling up to 1 s),
// and write one line per interval with the count of failures, not one per try.
constexpr auto kAcceptLogInterval = std::chrono::seconds(5);

bool OutOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

awaitable<void> AcceptLoop(State& s) {
    taskUtil::TaskScope scope("http-accept");
    size_t next = 0;
    auto backoff = std::chrono::milliseconds(0);
    uint64_t failures = 0;
    std::optional<std::chrono::steady_clock::time_point> lastLine;
    for (;;) {
        boost::system::error_code ec;
        asio::io_context& target = *s.ctxs[next];
        Socket sock = co_await s.acceptor->async_accept(target, asio::redirect_error(use_awaitable, ec));
        if (s.stopping) co_return;  // Shutdown closed the acceptor
        if (ec) {
            ++failures;
            auto now = std::chrono::steady_clock::now();
            if (!lastLine || now - *lastLine >= kAcceptLogInterval) {
                logUtilPlus::ErrorLog("http: Accept error: %v; accepting paused, %d failures in the last %d s%s",
                                      ec.message(), int64_t(failures), int64_t(kAcceptLogInterval.count()),
                                      std::string(OutOfDescriptors(ec) ? " (out of file descriptors)" : ""));
                lastLine = now;
                failures = 0;
            }
            backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
            asio::steady_timer t(s.acceptor->get_executor(), backoff);
            co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        if (s.opt.maxConnections && s.connections.load() >= s.opt.maxConnections) {
            auto ep = sock.remote_endpoint(ec);
            LogRefused(ec ? std::string("an unknown address") : PeerHost(ep),
                       std::to_string(s.opt.maxConnections) + " connections open, the most allowed");
            sock.close(ec);
            continue;
        }
        size_t open = ++s.connections;
        if (open > s.peak.load(std::memory_order_relaxed)) s.peak = open;
        size_t ctx = next;
        next = (next + 1) % s.ctxs.size();
        sock.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(target, Serve(std::move(sock), s, ctx), asio::detached);
    }
}

// tcmalloc keeps freed pages for reuse; after a large body they go back to the system, at most
// once a second. Found at run time so that programs not linked with tcmalloc still link.
void ReleaseFreeMemory() {
    using Instance = MallocExtension* (*)();
    static const auto instance = reinterpret_cast<Instance>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
    if (instance)
        if (MallocExtension* m = instance()) m->ReleaseFreeMemory();
}

awaitable<void> ReleaseTick(State& s) {
    asio::steady_timer t(*s.ctxs[0]);
    while (!s.stopping) {
        t.expires_after(std::chrono::seconds(1));
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        if (s.releasePending.exchange(false)) ReleaseFreeMemory();
    }
}

// Go's SplitHostPort; invalid with Go's text (address X: why).
errorUtil::Error SplitHostPort(const std::string& a, std::string& host, std::string& port) {
    auto fail = [&](const char* why) {
        return errorUtil::Error::Invalid(a.empty() ? std::string(why) : "address " + a + ": " + why);
    };
    size_t i = a.rfind(':');
    if (i == std::string::npos) return fail("missing port in address");
    size_t j = 0, k = 0;
    if (a[0] == '[') {
        size_t end = a.find(']');
        if (end == std::string::npos) return fail("missing ']' in address");
        if (end + 1 == a.size()) return fail("missing port in address");
        if (end + 1 != i) return fail(a[end + 1] == ':' ? "too many colons in address" : "missing port in address");
        host = a.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = a.substr(0, i);
        if (host.find(':') != std::string::npos) return fail("too many colons in address");
    }
    if (a.find('[', j) != std::string::npos) return fail("unexpected '[' in address");
    if (a.find(']', k) != std::string::npos) return fail("unexpected ']' in address");
    port = a.substr(i + 1);
    return {};
}

// The socket address as Go prints it in a listen error: ":port" for every interface.
std::string ListenAddrText(const tcp::endpoint& ep, bool anyHost) {
    std::string port = std::to_string(ep.port());
    if (anyHost) return ":" + port;
    if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
    return ep.address().to_string() + ":" + port;
}

// Opens, binds and listens; the error's text in Go's form on failure: invalid for an address that
// names no socket address, refused when the system will not listen there. Errors before a socket
// address exists (address form, port, name lookup) carry no address after "listen tcp".
errorUtil::Error ListenOn(tcp::acceptor& acc, const std::string& address) {
    using errorUtil::Error;
    std::string host, port;
    if (auto err = SplitHostPort(address, host, port)) return err.Prefixed("listen tcp: ");
    // Like Go: an empty port is port 0 (any free port); a number, signed or not, must lie in
    // 0..65535 (the resolver would wrap it into another port); anything else names a service.
    std::string_view digits(port);
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool numeric = port.empty() ||
                   (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
    if (port.empty()) port = "0";
    if (numeric) {
        size_t nz = digits.find_first_not_of('0');
        std::string_view v = nz == std::string_view::npos ? std::string_view("0") : digits.substr(nz);
        if (port[0] == '-' ? v != "0" : v.size() > 5 || std::stoul(std::string(v)) > 65535)
            return Error::Invalid("listen tcp: address " + port + ": invalid port");
        port = std::string(v);
    }
    boost::system::error_code ec;
    tcp::resolver resolver(acc.get_executor());
    tcp::endpoint ep;
    if (host.empty()) {
        // Every interface: IPv6 with IPv4 mapped where the host has IPv6, else IPv4 only.
        auto res = resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
        if (!ec) {
            ep = res.begin()->endpoint();
            acc.open(ep.protocol(), ec);
            if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
            if (ec) {
                acc.close();
                ep = tcp::endpoint(tcp::v4(), ep.port());
                ec.clear();
            }
        }
    } else {
        auto res = resolver.resolve(host, port, tcp::resolver::passive, ec);
        if (!ec) {
            ep = res.begin()->endpoint();
            // Like Go, a name that has an IPv4 address listens there.
            for (const auto& e : res)
                if (e.endpoint().address().is_v4()) { ep = e.endpoint(); break; }
        }
    }
    if (ec == asio::error::service_not_found) return Error::Invalid("listen tcp: lookup tcp/" + port + ": unknown port");
    if (ec) return Error::Invalid("listen tcp: " + GoError(("lookup " + host).c_str(), ec));
    std::string at = "listen tcp " + ListenAddrText(ep, host.empty()) + ": ";
    if (!acc.is_open()) acc.open(ep.protocol(), ec);
    if (ec) return Error::Refused(at + GoError("socket", ec));
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) return Error::Refused(at + GoError("bind", ec));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::Refused(at + GoError("listen", ec));
    return {};
}

}  // namespace

Server::Server(const ServeMux& mux, const ServerOptions& opt) : state_(std::make_shared<State>(mux, opt)) {
    int threads = opt.threads > 0 ? opt.threads : 1;
    for (int i = 0; i < threads; ++i) {
        state_->ctxs.push_back(std::make_unique<asio::io_context>(1));
        state_->work.push_back(asio::make_work_guard(*state_->ctxs.back()));
    }
    state_->live.resize(size_t(threads));
    state_->acceptor = std::make_unique<tcp::acceptor>(*state_->ctxs[0]);
}

Server::~Server() = default;

errorUtil::Error Server::Listen(const std::string& address) { return ListenOn(*state_->acceptor, address); }

errorUtil::Error Server::Serve() {
    State& s = *state_;
    asio::co_spawn(*s.ctxs[0], AcceptLoop(s), asio::detached);
    asio::co_spawn(*s.ctxs[0], ReleaseTick(s), asio::detached);
    auto run = [fibers = s.opt.fibers](asio::io_context* ctx) {
        if (fibers) taskUtil::UseAsioLoop(*ctx);
        notifyUtil::KeepAlive(*ctx);  // WATCHDOG=1 stops when any server loop stalls
        ctx->run();
    };
    for (size_t i = 1; i < s.ctxs.size(); ++i)
        taskUtil::Go("http-io", [run, keep = state_, ctx = s.ctxs[i].get()] { run(ctx); });
    run(s.ctxs[0].get());
    return errorUtil::Error::Refused("http: Server closed");
}

void Server::Shutdown(std::chrono::milliseconds grace) {
    State& s = *state_;
    s.stopping = true;
    asio::post(*s.ctxs[0], [&s] {
        boost::system::error_code ec;
        s.acceptor->close(ec);
    });
    for (size_t i = 0; i < s.ctxs.size(); ++i)
        asio::post(*s.ctxs[i], [&s, i] {
            for (Connection* c : s.live[i]) c->CloseIfIdle();
        });
    std::unique_lock lk(s.mu);
    if (!s.allClosed.wait_for(lk, grace, [&] { return s.open == 0; })) {
        lk.unlock();
        for (size_t i = 0; i < s.ctxs.size(); ++i)
            asio::post(*s.ctxs[i], [&s, i] {
                for (Connection* c : s.live[i]) c->Cut();
            });
        lk.lock();
        // A handler still waiting on its database keeps its connection; it is left behind.
        s.allClosed.wait_for(lk, std::chrono::seconds(1), [&] { return s.open == 0; });
    }
    lk.unlock();
    for (auto& ctx : s.ctxs) ctx->stop();
}

size_t Server::OpenConnections() const {
    std::lock_guard lk(state_->mu);
    return state_->open;
}

std::string ListenAndServe(const std::string& address, const ServeMux& mux, const ServerOptions& opt) {
    auto server = std::make_shared<Server>(mux, opt);
    if (auto err = server->Listen(address)) return err.Text();
    return server->Serve().Text();
}

}  // namespace httpUtil
