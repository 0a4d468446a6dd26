#include "tessel/yamlUtil/yamlUtil.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "tessel/fileUtil/fileUtil.h"
#include "tessel/stdLogUtil/stdLogUtil.h"

namespace yamlUtil {

errorUtil::Result<std::string> ReadFile(const std::string& filePath) {
    int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileUtil::ErrnoError("open", filePath, errno);
    std::string data;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fileUtil::ErrnoError("read", filePath, err);
        }
        if (n == 0) break;
        data.append(buf, size_t(n));
    }
    ::close(fd);
    return data;
}

std::string LoadFromFile(const std::string& filePath) {
    auto data = ReadFile(filePath);
    if (!data.Ok()) stdLogUtil::Fatal("Error reading config.yaml file: " + data.Err().Text());
    return std::move(data).Value();
}

}  // namespace yamlUtil
