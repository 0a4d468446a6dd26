// Request heads and bodies as the server reads them: the server's parser with its bounds, fed
// in pieces of varying size as a socket would deliver them, then the router and the header
// lookup the front uses.
#include <algorithm>
#include <limits>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "fuzz/fuzz.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/httpUtil/requestParser.h"
#include "tessel/stringUtil/split.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The bytes of one connection, handed out at most `piece` bytes per read.
class ByteStream {
public:
    ByteStream(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
    using executor_type = asio::any_io_executor;

    template <class Buffers> size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (bytes_.empty()) {
            ec = http::error::end_of_stream;
            return 0;
        }
        ec = {};
        size_t n = asio::buffer_copy(buffers, asio::buffer(bytes_.data(), std::min(piece_, bytes_.size())));
        bytes_.remove_prefix(n);
        return n;
    }
    template <class Buffers> size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    std::string_view bytes_;
    size_t piece_;
};

const httpUtil::ServeMux& Mux() {
    static const httpUtil::ServeMux mux = [] {
        httpUtil::ServeMux m;
        m.Handle("/", [](httpUtil::ResponseWriter&, const httpUtil::Request&) {});
        m.Handle("/debug/pprof/", [](httpUtil::ResponseWriter&, const httpUtil::Request&) {});
        m.Handle("/debug/pprof/symbol", [](httpUtil::ResponseWriter&, const httpUtil::Request&) {});
        return m;
    }();
    return mux;
}

// The server's default bounds, made small so that the fuzzer reaches them.
constexpr uint32_t kMaxHeaderBytes = 4096;
constexpr uint64_t kMaxBodyBytes = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ByteStream stream(fuzz::Text(data + 1, size - 1), size_t(data[0] % 64) + 1);
    beast::flat_buffer buf;
    // As the connection loop reads: the head under its bound, then a body under its own.
    httpUtil::RequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec) return 0;
    errorUtil::Error bodyError;
    if (!parser.is_done()) {
        auto len = parser.content_length();
        if (len && *len > kMaxBodyBytes) {
            bodyError = errorUtil::Error::Invalid("too large");
        } else {
            parser.body_limit(kMaxBodyBytes);
            http::read(stream, buf, parser, ec);
            if (ec) bodyError = errorUtil::Error::Unreachable(ec.message());
        }
    }
    const httpUtil::RawRequest& raw = parser.get();
    fuzz::Check(!bodyError ? raw.body().size() <= kMaxBodyBytes : true, "a whole body stays in its bound");

    std::string peer = "127.0.0.1:50000";
    httpUtil::Request req(raw, peer, bodyError);
    auto route = Mux().Find(req.Target());
    if (route.status == 301) {
        httpUtil::HexEscapeNonAscii(route.location);
        httpUtil::HtmlEscape(route.location);
    }
    stringUtil::StringToInt64(req.Header("token"));
    stringUtil::Split(req.Target(), {"/"});
    std::string unescaped;
    httpUtil::UnescapePath(req.Target(), unescaped);
    std::string clean = httpUtil::CleanPath(req.Target());
    fuzz::Check(!clean.empty() && clean[0] == '/', "a cleaned path is rooted");
    fuzz::Check(httpUtil::CleanPath(clean) == clean, "cleaning is idempotent");
    return 0;
}
