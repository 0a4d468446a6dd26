/*
 * Speaks HTTP/1.1 in blocking calls, in two ways. HttpConnection keeps a Beast stream and a buffer
 * that outlives a single Read, so bytes received beyond one response serve the next; a connect or
 * send failure stays in error_ and makes later Send and Read calls fail at once. HttpGet and
 * HttpPost build a request that asks for the connection to be closed and pass it to HttpExchange,
 * which uses one HttpConnection. PostFrom works on a plain socket, bound to the chosen source
 * address before it connects.
 */
#include <utility>  // before Asio: g++ 12 needs it for Asio's coroutine support headers

#include "tests/support/httpClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <stdexcept>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

struct HttpConnection::Impl {
    // Declared before stream, which is built on it and has to be destroyed before it.
    net::io_context ioc;
    beast::tcp_stream stream{ioc};
    beast::flat_buffer buffer;
    std::chrono::milliseconds timeout;
};

HttpConnection::HttpConnection(uint16_t port, std::chrono::milliseconds timeout, const std::string& host)
    : impl_(std::make_unique<Impl>()) {
    impl_->timeout = timeout;
    beast::error_code ec;
    // Takes a numeric address only: a host name is not looked up, it fails here and ends up in
    // error_.
    auto addr = net::ip::make_address(host, ec);
    if (!ec) {
        impl_->stream.expires_after(timeout);
        impl_->stream.connect(tcp::endpoint(addr, port), ec);
    }
    if (ec) error_ = "connect " + host + ":" + std::to_string(port) + ": " + ec.message();
    connected_ = !ec;
    // With Nagle's algorithm off, a request sent in small pieces leaves piece by piece instead of
    // waiting for acknowledgements.
    if (connected_) impl_->stream.socket().set_option(tcp::no_delay(true), ec);
}

HttpConnection::~HttpConnection() {
    beast::error_code ec;
    // The error_code form is needed because the socket may never have connected, and a destructor
    // must not throw.
    impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

bool HttpConnection::Send(std::string_view bytes) {
    if (!error_.empty()) return false;
    beast::error_code ec;
    impl_->stream.expires_after(impl_->timeout);
    net::write(impl_->stream, net::buffer(bytes.data(), bytes.size()), ec);
    if (ec) error_ = "send: " + ec.message();
    return !ec;
}

bool HttpConnection::Request(std::string_view method, std::string_view target, std::string_view body,
                             std::string_view extraHeaders) {
    std::string req;
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n").append(extraHeaders);
    // A POST without a body still says Content-Length: 0; other methods without a body send no
    // length at all.
    if (!body.empty() || method == "POST") req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    return Send(req.append("\r\n").append(body));
}

HttpResponse HttpConnection::Do(std::string_view method, std::string_view target, std::string_view body,
                                std::string_view extraHeaders) {
    // The result can be ignored: a failed send stays in error_, which Read returns as its own
    // error.
    Request(method, target, body, extraHeaders);
    HttpResponse r = Read();
    if (!r.Ok()) throw std::runtime_error("no response to " + std::string(method) + " " + std::string(target) + ": " + r.error);
    return r;
}

HttpResponse HttpConnection::Read(std::optional<std::chrono::milliseconds> timeout) {
    HttpResponse r;
    if (!error_.empty()) {
        r.error = error_;
        return r;
    }
    http::response_parser<http::string_body> parser;
    // Beast limits a response body to 8 MB by default, and a longer one would fail the read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    impl_->stream.expires_after(timeout.value_or(impl_->timeout));
    http::read(impl_->stream, impl_->buffer, parser, ec);
    // Received bytes may still sit in the buffer before the parser has taken any, so both places
    // count as part of a response.
    partial_ = ec && (parser.got_some() || impl_->buffer.size() > 0);
    if (ec) {
        // end_of_stream means the close came before the first byte of a message; a close in the
        // middle is reported as another error.
        r.error = ec == http::error::end_of_stream ? "connection closed without a response" : "read: " + ec.message();
        return r;
    }
    const auto& msg = parser.get();
    r.status = msg.result_int();
    r.reason = std::string(msg.reason());
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = msg.body();
    return r;
}

bool HttpConnection::Partial() const { return partial_; }

int HttpConnection::Fd() { return impl_->stream.socket().native_handle(); }

bool HttpConnection::Closed(std::chrono::milliseconds timeout) {
    if (!connected_) return true;
    if (impl_->buffer.size() > 0) return false;  // unread bytes: the peer spoke
    // poll, not the stream's expiry: a connection still open after the wait stays usable.
    pollfd p{Fd(), POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
    beast::error_code ec;
    // Tries for one byte to tell a close from data. A byte that does arrive is committed to the
    // buffer, so the next Read still sees it, and the answer is false; on an error nothing is
    // committed.
    impl_->buffer.commit(impl_->stream.socket().read_some(impl_->buffer.prepare(1), ec));
    return ec == net::error::eof || ec == net::error::connection_reset;
}

std::string BuildRequest(std::string_view method, std::string_view target, std::string_view body,
                         const Headers& headers) {
    std::string req;
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
    if (!body.empty() || method == "POST") req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    req.append("Connection: close\r\n\r\n").append(body);
    return req;
}

HttpResponse HttpExchange(uint16_t port, std::string_view rawRequest, std::chrono::milliseconds timeout) {
    HttpConnection c(port, timeout);
    c.Send(rawRequest);
    return c.Read();
}

HttpResponse HttpPost(uint16_t port, std::string_view target, std::string_view body, const Headers& headers,
                      std::chrono::milliseconds timeout) {
    return HttpExchange(port, BuildRequest("POST", target, body, headers), timeout);
}

HttpResponse HttpGet(uint16_t port, std::string_view target, const Headers& headers,
                     std::chrono::milliseconds timeout) {
    return HttpExchange(port, BuildRequest("GET", target, {}, headers), timeout);
}

// One POST from sourceIp to 127.0.0.1:port on a new connection, with extra header lines; the
// reply's body, or "<error ...>" when no whole reply came.
std::string PostFrom(const char* sourceIp, uint16_t port, const std::string& target, const std::string& body,
                     const std::string& headers) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "<error socket>";
    // Closes the socket on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The source port stays 0, so the system picks a free one and only the address is fixed.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceIp, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return "<error bind>";
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return "<error connect>";
    // Connection: close matters here, since the loop below takes the server's close as the end of
    // the reply. The lines in headers must each end in CRLF, or they would run into
    // Content-Length.
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return "<error send>";
    std::string reply;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 20 seconds start again for each wait, so they limit the silence between pieces and
        // not the whole exchange.
        if (::poll(&p, 1, 20000) <= 0) return "<error timeout>";
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return "<error recv>";
        if (n == 0) break;
        reply.append(buf, size_t(n));
    }
    // The first empty line ends the header. What follows is returned as received, whatever the
    // status, and a chunked body would keep its chunk sizes.
    size_t head = reply.find("\r\n\r\n");
    return head == std::string::npos ? "<error no header>" : reply.substr(head + 4);
}

}  // namespace support
