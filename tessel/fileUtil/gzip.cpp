/*
 * Compresses one file as a stream: read a block, let deflate turn it into output, write that, and
 * finish at the end of the input. Once the loop has begun, the first failure is kept in err while
 * the cleanup still runs. A failed run leaves its partial output in place, so callers must check
 * the result before they remove the source.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>

#include "tessel/fileUtil/fileUtil.h"

namespace fileUtil {
namespace {

// write may take fewer bytes than it was given, so it is repeated for the rest. A count of 0, as
// when deflate has only buffered its input, does nothing.
Error writeAll(int fd, const unsigned char* p, size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return ErrnoError("write", path, errno);
        p += w;
        n -= size_t(w);
    }
    return Error{};
}

}  // namespace

Error Gzip(const std::string& source, const std::string& target) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return ErrnoError("open", source, errno);
    std::filesystem::path src(source);
    std::string baseName = src.filename().string();
    std::filesystem::path dir = target.empty() ? src.parent_path() : std::filesystem::path(target);
    std::string outPath = (dir / (baseName + ".gz")).string();
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        // Saved before close, which may change errno.
        int e = errno;
        ::close(in);
        return ErrnoError("open", outPath, e);
    }

    z_stream zs{};
    // 15 + 16: a gzip wrapper instead of zlib's.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    gz_header header{};
    // zlib keeps only the pointers and reads the name during deflate, so header and baseName must
    // outlive the loop.
    header.name = reinterpret_cast<Bytef*>(baseName.data());
    header.time = 0;
    header.os = 255;  // unknown, as Go's writer marks it
    deflateSetHeader(&zs, &header);

    Error err;
    unsigned char inBuf[64 * 1024];
    unsigned char outBuf[64 * 1024];
    bool done = false;
    while (!err && !done) {
        ssize_t n = ::read(in, inBuf, sizeof inBuf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = ErrnoError("read", source, errno);
            break;
        }
        // An empty read is the end of the file. An empty source gets here on its first read and
        // still yields a complete gzip stream.
        int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = inBuf;
        zs.avail_in = unsigned(n);
        // A full output buffer means deflate may hold more, so it is called again until it leaves
        // room.
        do {
            zs.next_out = outBuf;
            zs.avail_out = sizeof outBuf;
            int rc = deflate(&zs, flush);
            // Other codes are not failures here: Z_BUF_ERROR just says that no progress was
            // possible.
            if (rc == Z_STREAM_ERROR) {
                err = Error::Refused("gzip: " + outPath + ": compression failed");
                break;
            }
            err = writeAll(out, outBuf, sizeof outBuf - zs.avail_out, outPath);
            if (rc == Z_STREAM_END) done = true;
        } while (!err && zs.avail_out == 0);
    }
    deflateEnd(&zs);
    // The text files are deleted on success: the archive must be on disk first.
    if (!err && ::fsync(out) != 0 && errno != EINVAL) err = ErrnoError("sync", outPath, errno);
    // close can report a late write error. It counts only if nothing failed earlier, so the first
    // cause is kept.
    if (::close(out) != 0 && !err) err = ErrnoError("close", outPath, errno);
    ::close(in);
    return err;
}

}  // namespace fileUtil
