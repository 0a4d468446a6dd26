// A small HTTP/1.1 server on Boost.Beast in the manner of Go's net/http: requests, reply
// writers, a path router with canonical redirects, and a keep-alive connection loop.
#pragma once

// g++ 12 needs <utility> before Boost.Asio's awaitable header.
#include <utility>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tessel/errorUtil/error.h"

namespace boost::asio::ssl { class context; }

namespace httpUtil {

namespace http = boost::beast::http;
using RawRequest = http::request<http::string_body>;

/// One request as the connection loop read it. The body was read before the handler runs,
/// bounded in size; BodyError() tells when it could not be read whole: invalid when it is larger
/// than the bound, unreachable when the client stopped sending it.
class Request {
public:
    Request(const RawRequest& raw, const std::string& remoteAddr, errorUtil::Error bodyError = {})
        : raw_(raw), remoteAddr_(remoteAddr), bodyError_(std::move(bodyError)) {}

    std::string_view Method() const { return {raw_.method_string().data(), raw_.method_string().size()}; }
    /// The request target exactly as sent (path and query).
    std::string_view Target() const { return {raw_.target().data(), raw_.target().size()}; }
    /// First value of the named header (name compared without case); empty when absent.
    std::string_view Header(std::string_view name) const;
    /// Peer address as "host:port", an IPv6 host in brackets.
    const std::string& RemoteAddr() const { return remoteAddr_; }
    const std::string& Body() const { return raw_.body(); }
    const errorUtil::Error& BodyError() const { return bodyError_; }
    const RawRequest& Raw() const { return raw_; }

private:
    const RawRequest& raw_;
    const std::string& remoteAddr_;
    errorUtil::Error bodyError_;
};

/// Collects one reply. Like Go's ResponseWriter: the status and headers are fixed by the first
/// WriteHeader or Write; nothing written at all gives an empty 200 reply.
class ResponseWriter {
public:
    /// Replaces the header's values; ignored once the header is written.
    void SetHeader(std::string_view name, std::string_view value);
    void AddHeader(std::string_view name, std::string_view value);
    /// Sets the status (first call wins).
    void WriteHeader(int status);
    void Write(std::string_view data);
    /// Copies a whole reply (status, fields, body) into this writer.
    void WriteResponse(const http::response<http::string_body>& res);

    bool Written() const { return wroteHeader_; }
    int Status() const { return status_; }
    const std::string& Body() const { return body_; }
    const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
    /// Value of a header set on this reply, empty when absent.
    std::string_view GetHeader(std::string_view name) const;

private:
    int status_ = 200;
    bool wroteHeader_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;
/// For handlers that wait (a profile over N seconds) without holding a server thread.
using AsyncHandler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const Request&)>;

/// Path router: a pattern ending in "/" serves its whole subtree, others only their exact path;
/// the longest matching pattern wins. Paths that are not canonical (doubled slashes, "." or
/// ".." segments) are redirected with 301 to the cleaned path; a subtree pattern's path without
/// the trailing slash is redirected to it.
class ServeMux {
public:
    /// beforeBody, when given, runs on the request head once it is read, before any byte of the
    /// body is buffered (Body() is still empty): a reply it writes is sent instead, the body is
    /// never read, and the connection closes. A refused caller so never makes the server hold a body.
    void Handle(std::string pattern, Handler h, Handler beforeBody = {});
    void HandleAsync(std::string pattern, AsyncHandler h, Handler beforeBody = {});

    struct Route {
        const Handler* handler = nullptr;       // one of handler / asyncHandler, or neither
        const AsyncHandler* asyncHandler = nullptr;
        const Handler* beforeBody = nullptr;    // the route's head check, when it has one
        int status = 0;                        // when no handler: 301 (redirect), 400 or 404
        std::string location;                  // the redirect's target
    };
    Route Find(std::string_view target) const;

private:
    struct Entry {
        std::string pattern;
        Handler handler;
        AsyncHandler asyncHandler;
        Handler beforeBody;
    };
    std::vector<Entry> entries_;  // few entries: a scan beats a map
    const Entry* Match(std::string_view path) const;
};

/// Go's path cleaning for request paths: rooted, no "." / ".." / empty segments,
/// the trailing slash kept.
std::string CleanPath(std::string_view p);
/// Percent-decodes a path; false on a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);
/// Percent-encodes what a URL path may not hold as it is.
std::string EscapePath(std::string_view p);
/// Escapes & < > " ' for text placed in an HTML page (the redirect page's link).
std::string HtmlEscape(std::string_view s);
/// Writes each byte from 0x80 up as %xx (lower-case hex), as Go does for a Location header.
std::string HexEscapeNonAscii(std::string_view s);

struct ServerOptions {
    int threads = 2;
    int headerTimeoutSeconds = 30;   // from the first byte of a request to the end of its header
    int idleTimeoutSeconds = 120;    // between requests on a kept-alive connection
    int bodyTimeoutSeconds = 120;    // from the end of a header to the end of its body
    uint64_t maxBodyBytes = 1 << 20;
    size_t maxHeaderBytes = 1 << 20;
    // Handlers run on fibers: one that waits for the database parks, and the thread serves
    // other connections meanwhile (see taskUtil/fiber.h).
    bool fibers = true;
    // Set (LoadServerTls, tls.h): every connection speaks TLS and only TLS; null: plain HTTP.
    std::shared_ptr<boost::asio::ssl::context> tls;
    // Connections open at once; past it a new one is closed at once (0: no cap).
    size_t maxConnections = 0;
    // TLS: handshakes under way at once, overall and from one address; past either a new
    // connection is closed at once (0: no cap). A connection's TLS state is made only once its
    // first byte has come, so a silent one costs no more than a plain one.
    size_t maxHandshakes = 0;
    size_t maxHandshakesPerAddress = 0;
    // TLS: from the accept to the end of the handshake.
    int handshakeTimeoutSeconds = 10;
    // TLS: whether a peer address ("127.0.0.1") may start a handshake at all; empty: every one.
    std::function<bool(const std::string&)> admitBeforeHandshake;
};

/// One HTTP server: listens, serves, and stops in order when asked.
class Server {
public:
    Server(const ServeMux& mux, const ServerOptions& opt);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Binds and listens on address (Go form: "host:port", ":port" for every interface).
    /// Invalid when address names no socket address, refused when it cannot be listened on;
    /// the text in Go's form ("listen tcp 127.0.0.1:80: bind: address already in use").
    errorUtil::Error Listen(const std::string& address);

    /// Serves on the calling thread and the server's own threads until Shutdown has ended the
    /// serving; then returns "http: Server closed" (refused: the server takes nothing more).
    errorUtil::Error Serve();

    /// From any thread: stops accepting, closes idle kept-alive connections, lets every request
    /// already read run to its end and get its reply (with "Connection: close"), and returns when
    /// no connection is left or grace has passed; then what remains is cut off and Serve returns.
    void Shutdown(std::chrono::milliseconds grace);

    /// Connections open at this moment (tests and the stop's wait).
    size_t OpenConnections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

/// Listens on address and serves with mux. Returns only on failure, with the error's text.
std::string ListenAndServe(const std::string& address, const ServeMux& mux, const ServerOptions& opt);

/// Text of an HTTP status ("OK", "Moved Permanently").
std::string_view StatusText(int status);

}  // namespace httpUtil
