#include <fstream>
#include <iterator>

#include "tessel/pprofUtil/pages.h"

namespace pprofUtil {

Response ServeCmdline(const Request& req) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in.is_open())
        return ErrorResponse(req, boost::beast::http::status::internal_server_error,
                             "could not read /proc/self/cmdline");
    std::string args{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The kernel ends every argument with NUL; the page separates them.
    if (!args.empty() && args.back() == '\0') args.pop_back();
    return MakeResponse(req, boost::beast::http::status::ok, kTextPlain, std::move(args));
}

}  // namespace pprofUtil
