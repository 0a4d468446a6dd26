// A small blocking HTTP/1.1 client over loopback for the end-to-end tests. Requests go out
// as the exact bytes given, so tests can send malformed or unusual requests too.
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

    const std::string& Error() const { return error_; }  // connect failure, empty when connected
    bool Send(std::string_view bytes);
    // Reads one response: by Content-Length, chunked, or until the server closes.
    HttpResponse Read();
    // Whether the server has closed the connection (waits up to the time-out for it).
    bool ClosedByPeer();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string error_;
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

}  // namespace support
