// zlib (RFC 1950) inflation of request bodies.
#pragma once

#include <string>
#include <string_view>

namespace zlibUtil {

/// Inflates the zlib stream data completely into out. Returns the error text
/// (bad header, corrupt data, bad checksum, truncated input), empty on success;
/// on error out is left empty.
std::string Decompress(std::string_view data, std::string& out);

}  // namespace zlibUtil
