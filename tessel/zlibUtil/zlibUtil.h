// zlib (RFC 1950) inflation of request bodies.
#pragma once

#include <string>
#include <string_view>

#include "tessel/errorUtil/error.h"

namespace zlibUtil {

/// Inflates the zlib stream data completely into out. A bad header, corrupt data, a bad
/// checksum or truncated input is Invalid; out is then left empty.
errorUtil::Error Decompress(std::string_view data, std::string& out);

}  // namespace zlibUtil
