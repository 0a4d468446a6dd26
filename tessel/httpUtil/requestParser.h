// The server's request parser, on its own so that it can also be driven without a socket.
#pragma once

#include <cstdint>
#include <limits>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace httpUtil {

/// Beast's request parser, except that a field name or value longer than its header table can
/// hold (64 KiB; it would throw, out of the I/O thread) is refused like a header over its bound.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::system::error_code& ec) override {
        constexpr size_t kMax = std::numeric_limits<std::uint16_t>::max() - 2;
        if (nameText.size() > kMax || value.size() > kMax) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        get().insert(name, nameText, value);
    }
};

}  // namespace httpUtil
