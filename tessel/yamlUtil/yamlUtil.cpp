#include "tessel/yamlUtil/yamlUtil.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "tessel/fileUtil/fileUtil.h"
#include "tessel/stdLogUtil/stdLogUtil.h"

namespace yamlUtil {

std::pair<std::string, std::optional<std::string>> ReadFile(const std::string& filePath) {
    int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, fileUtil::ErrnoText("open", filePath, errno)};
    std::string data;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return {{}, fileUtil::ErrnoText("read", filePath, err)};
        }
        if (n == 0) break;
        data.append(buf, size_t(n));
    }
    ::close(fd);
    return {std::move(data), std::nullopt};
}

std::string LoadFromFile(const std::string& filePath) {
    auto [data, err] = ReadFile(filePath);
    if (err) stdLogUtil::Fatal("Error reading config.yaml file: " + *err);
    return std::move(data);
}

}  // namespace yamlUtil
