// Listening, the accept loop and one coroutine per connection.
#include <utility>

#include <strings.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include "tessel/fileUtil/fileUtil.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/notifyUtil/notifyUtil.h"
#include "tessel/pprofUtil/pprofUtil.h"
#include "tessel/taskUtil/fiber.h"
#include "tessel/taskUtil/taskUtil.h"


namespace httpUtil {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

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

// Go spells socket errors in lower case ("bind: address already in use").
std::string GoError(const char* op, const boost::system::error_code& ec) {
    return std::string(op) + ": " + fileUtil::GoReason(ec.message());
}

// The parser's header table holds a field name or value of at most 64 KiB and throws past that,
// out of the I/O thread. Such a field is refused like a header over its bound instead.
class RequestParser : public http::request_parser<http::string_body> {
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       boost::system::error_code& ec) override {
        constexpr size_t kMax = std::numeric_limits<std::uint16_t>::max() - 2;
        if (nameText.size() > kMax || value.size() > kMax) {
            ec = http::error::header_limit;
            return;
        }
        get().insert(name, nameText, value);
    }
};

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
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, use_awaitable);
    }
    if (fault) std::rethrow_exception(fault);
}

class Connection {
public:
    Connection(beast::tcp_stream stream, const ServeMux& mux, const ServerOptions& opt)
        : stream_(std::move(stream)), mux_(mux), opt_(opt) {}

    awaitable<void> Run() {
        taskUtil::TaskScope scope("http-conn");
        boost::system::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (ec) co_return;
        peer_ = FormatPeer(ep);
        for (bool first = true;; first = false) {
            if (!first && buf_.size() == 0 && !co_await WaitIdle()) break;
            if (!co_await ServeOne()) break;
        }
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

private:
    beast::tcp_stream stream_;
    const ServeMux& mux_;
    const ServerOptions& opt_;
    beast::flat_buffer buf_;
    std::string peer_;

    // Waits for the first byte of the next request on a kept-alive connection.
    awaitable<bool> WaitIdle() {
        boost::system::error_code ec;
        stream_.expires_after(std::chrono::seconds(opt_.idleTimeoutSeconds));
        size_t n = co_await stream_.async_read_some(buf_.prepare(4096), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
        buf_.commit(n);
        co_return true;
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
        boost::system::error_code ec;
        co_await asio::async_write(stream_, bufs, asio::redirect_error(use_awaitable, ec));
    }

    // Reads, routes and answers one request; false when the connection must close.
    awaitable<bool> ServeOne() {
        boost::system::error_code ec;
        RequestParser parser;
        parser.header_limit(std::uint32_t(opt_.maxHeaderBytes));
        // The body's bound is applied below, after the handler-independent checks.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(std::chrono::seconds(opt_.headerTimeoutSeconds));
        co_await http::async_read_header(stream_, buf_, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == http::error::header_limit) co_await WriteSimple(431, "431 Request Header Fields Too Large");
            else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                     ec.category() == boost::system::error_code(http::error::partial_message).category())
                co_await WriteSimple(400, "400 Bad Request");
            co_return false;
        }
        stream_.expires_never();

        std::string bodyError;
        bool bodyWhole = true;
        if (!parser.is_done()) {
            auto len = parser.content_length();
            if (len && *len > opt_.maxBodyBytes) {
                bodyError = "http: request body too large (limit " + std::to_string(opt_.maxBodyBytes) +
                            " bytes, Content-Length " + std::to_string(*len) + ")";
                bodyWhole = false;
            } else {
                auto expect = parser.get()[http::field::expect];
                if (beast::iequals(expect, "100-continue")) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    co_await asio::async_write(stream_, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
                }
                parser.body_limit(opt_.maxBodyBytes);
                // A body that stops coming must not hold the connection and its buffer for ever.
                stream_.expires_after(std::chrono::seconds(opt_.bodyTimeoutSeconds));
                if (!ec) co_await http::async_read(stream_, buf_, parser, asio::redirect_error(use_awaitable, ec));
                stream_.expires_never();
                if (ec == http::error::body_limit) {
                    bodyError = "http: request body too large (limit " + std::to_string(opt_.maxBodyBytes) +
                                " bytes, chunked body longer)";
                    bodyWhole = false;
                } else if (ec) {
                    bodyError = ec == http::error::partial_message ? "unexpected EOF" : ec.message();
                    bodyWhole = false;
                }
            }
        }

        const RawRequest& raw = parser.get();
        Request req(raw, peer_, std::move(bodyError));
        ResponseWriter w;
        Reply r;
        r.head = raw.method() == http::verb::head;
        {
            // Shows the request on the profiler's trace page while a trace is collected.
            pprofUtil::Span span("http", req.Target());
            auto route = mux_.Find(req.Target());
            if (route.handler) {
                if (opt_.fibers) co_await OnFiber(*route.handler, w, req);
                else (*route.handler)(w, req);
            } else if (route.asyncHandler) {
                co_await (*route.asyncHandler)(w, req);
            } else if (route.status == 301) {
                // The query is kept as sent: a header must not carry its raw UTF-8.
                w.SetHeader("Location", HexEscapeNonAscii(route.location));
                if (raw.method() == http::verb::get || r.head) {
                    w.SetHeader("Content-Type", "text/html; charset=utf-8");
                    w.WriteHeader(301);
                    // The query is the client's own text: it must not become markup.
                    w.Write("<a href=\"" + HtmlEscape(route.location) + "\">Moved Permanently</a>.\n\n");
                }
                w.WriteHeader(301);
            } else {
                w.WriteHeader(route.status);
                w.Write(route.status == 404 ? "404 page not found\n" : "400 Bad Request");
                r.close = route.status == 400;
            }
        }
        r.status = w.Status();
        bool keep = raw.keep_alive() && bodyWhole && !r.close;
        r.close = !keep;
        co_await Send(w, r, keep && raw.version() == 10);
        co_return keep;
    }
};

awaitable<void> Serve(tcp::socket sock, const ServeMux& mux, const ServerOptions& opt) {
    Connection c(beast::tcp_stream(std::move(sock)), mux, opt);
    co_await c.Run();
}

// Each server thread runs an io_context of its own; connections are dealt to them in turn, so a
// connection's work never crosses threads (no strands, no cross-thread wake-ups).
using Contexts = std::vector<std::unique_ptr<asio::io_context>>;

awaitable<void> AcceptLoop(tcp::acceptor& acceptor, Contexts& ctxs, const ServeMux& mux, const ServerOptions& opt) {
    taskUtil::TaskScope scope("http-accept");
    size_t next = 0;
    for (;;) {
        boost::system::error_code ec;
        asio::io_context& target = *ctxs[next];
        tcp::socket sock = co_await acceptor.async_accept(target, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // Out of descriptors or similar: back off as Go's server does, then go on.
            logUtilPlus::ErrorLog("http: Accept error: %v; retrying in 100ms", ec.message());
            asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        next = (next + 1) % ctxs.size();
        sock.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(target, Serve(std::move(sock), mux, opt), asio::detached);
    }
}

// Go's SplitHostPort: the error's text (address X: why), empty on success.
std::string SplitHostPort(const std::string& a, std::string& host, std::string& port) {
    auto fail = [&](const char* why) { return a.empty() ? std::string(why) : "address " + a + ": " + why; };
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
    return "";
}

// The socket address as Go prints it in a listen error: ":port" for every interface.
std::string ListenAddrText(const tcp::endpoint& ep, bool anyHost) {
    std::string port = std::to_string(ep.port());
    if (anyHost) return ":" + port;
    if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
    return ep.address().to_string() + ":" + port;
}

// Opens, binds and listens; the error's text in Go's form on failure. Errors before a socket
// address exists (address form, port, name lookup) carry no address after "listen tcp".
std::string Listen(tcp::acceptor& acc, const std::string& address) {
    std::string host, port;
    if (auto err = SplitHostPort(address, host, port); !err.empty()) return "listen tcp: " + err;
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
            return "listen tcp: address " + port + ": invalid port";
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
    if (ec == asio::error::service_not_found) return "listen tcp: lookup tcp/" + port + ": unknown port";
    if (ec) return "listen tcp: " + GoError(("lookup " + host).c_str(), ec);
    std::string at = "listen tcp " + ListenAddrText(ep, host.empty()) + ": ";
    if (!acc.is_open()) acc.open(ep.protocol(), ec);
    if (ec) return at + GoError("socket", ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) return at + GoError("bind", ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return at + GoError("listen", ec);
    return "";
}

}  // namespace

std::string ListenAndServe(const std::string& address, const ServeMux& mux, const ServerOptions& opt) {
    int threads = opt.threads > 0 ? opt.threads : 1;
    Contexts ctxs;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (int i = 0; i < threads; ++i) {
        ctxs.push_back(std::make_unique<asio::io_context>(1));
        work.push_back(asio::make_work_guard(*ctxs.back()));
    }
    tcp::acceptor acc(*ctxs[0]);
    if (auto err = Listen(acc, address); !err.empty()) return err;
    notifyUtil::Ready();  // the port answers from here on
    asio::co_spawn(*ctxs[0], AcceptLoop(acc, ctxs, mux, opt), asio::detached);
    auto run = [fibers = opt.fibers](asio::io_context* ctx) {
        if (fibers) taskUtil::SetThreadLoop([ctx](std::function<void()> fn) { asio::post(*ctx, std::move(fn)); });
        notifyUtil::KeepAlive(*ctx);  // WATCHDOG=1 stops when any server loop stalls
        ctx->run();
    };
    for (int i = 1; i < threads; ++i) taskUtil::Go("http-io", [run, ctx = ctxs[i].get()] { run(ctx); });
    run(ctxs[0].get());
    return "http: Server closed";
}

}  // namespace httpUtil
