// The end-to-end tests' HTTP/1.1 client over loopback: blocking, one connection per object.
// Requests go out as the exact bytes given, so tests can send malformed or unusual requests
// too; responses are read with Beast's parser, so a malformed one is an error, not a guess.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct HttpResponse {
    std::string error;  // empty when a whole response was read
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;

    bool Ok() const { return error.empty(); }
    // First header of that name, compared without regard to case.
    std::optional<std::string> Header(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One connection, for several requests in a row (keep-alive) or a request sent in pieces.
class HttpConnection {
public:
    explicit HttpConnection(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                            const std::string& host = "127.0.0.1");
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    const std::string& Error() const { return error_; }  // connect or send failure, empty while fine
    bool Connected() const { return connected_; }
    bool Send(std::string_view bytes);
    // A request that keeps the connection (Host, and Content-Length when there is a body or the
    // method is POST); extraHeaders are whole lines, each ending in CRLF.
    bool Request(std::string_view method, std::string_view target, std::string_view body = {},
                 std::string_view extraHeaders = {});
    // Reads one response: by Content-Length, chunked, or until the server closes; within the
    // connection's time-out, or timeout when given.
    HttpResponse Read(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Request then Read; a response that does not come whole throws (the test cannot go on).
    HttpResponse Do(std::string_view method, std::string_view target, std::string_view body = {},
                    std::string_view extraHeaders = {});
    // Whether the server has closed the connection with nothing more to read (waits up to
    // timeout for it).
    bool Closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The last Read failed after part of a response had come.
    bool Partial() const;
    int Fd();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string error_;
    bool connected_ = false;
    bool partial_ = false;
};

// Sends raw request bytes on a new connection and reads one response.
HttpResponse HttpExchange(uint16_t port, std::string_view rawRequest,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Builds a request (Host, Content-Length and Connection: close added) and exchanges it.
std::string BuildRequest(std::string_view method, std::string_view target, std::string_view body = {},
                         const Headers& headers = {});
HttpResponse HttpPost(uint16_t port, std::string_view target, std::string_view body, const Headers& headers = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
HttpResponse HttpGet(uint16_t port, std::string_view target, const Headers& headers = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One POST from sourceIp (a loopback address of its own) to 127.0.0.1:port on a new connection,
// with extra header lines; the reply's body, or "<error ...>" when no whole reply came.
std::string PostFrom(const char* sourceIp, uint16_t port, const std::string& target, const std::string& body,
                     const std::string& headers = "");

}  // namespace support
