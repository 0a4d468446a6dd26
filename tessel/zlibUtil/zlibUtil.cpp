#include "tessel/zlibUtil/zlibUtil.h"

#include <cstring>

#include <zlib.h>

namespace zlibUtil {

errorUtil::Error Decompress(std::string_view data, std::string& out) {
    out.clear();
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return errorUtil::Error::Invalid("zlib: cannot initialise inflater");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(data.size());
    std::string buf;
    char chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        buf.append(chunk, sizeof chunk - zs.avail_out);
        // No progress possible: the input ended before the stream did.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
            rc = Z_BUF_ERROR;
            break;
        }
    }
    std::string err;
    if (rc == Z_BUF_ERROR) {
        err = "unexpected EOF";
    } else if (rc == Z_NEED_DICT) {
        // No preset dictionary is ever given.
        err = "zlib: invalid dictionary";
    } else if (rc != Z_STREAM_END) {
        const char* m = zs.msg ? zs.msg : "";
        if (std::strcmp(m, "incorrect header check") == 0 || std::strcmp(m, "unknown compression method") == 0 ||
            std::strcmp(m, "invalid window size") == 0)
            err = "zlib: invalid header";
        else if (std::strcmp(m, "incorrect data check") == 0)
            err = "zlib: invalid checksum";
        else
            err = std::string("flate: corrupt input: ") + m;
    }
    inflateEnd(&zs);
    if (!err.empty()) return errorUtil::Error::Invalid(std::move(err));
    out = std::move(buf);
    return {};
}

}  // namespace zlibUtil
