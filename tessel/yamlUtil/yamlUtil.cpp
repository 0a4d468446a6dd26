#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/yamlUtil/yamlUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace yamlUtil {

namespace {

std::string sysError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

// The process's standard logger: one line on standard error with a local date-time prefix.
[[noreturn]] void fatalLine(const std::string& msg) { stdLogUtil::Fatal(msg); }

}  // namespace

std::pair<std::string, std::optional<std::string>> ReadFile(const std::string& filePath) {
    int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, sysError("open", filePath, errno)};
    std::string data;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return {{}, sysError("read", filePath, err)};
        }
        if (n == 0) break;
        data.append(buf, size_t(n));
    }
    ::close(fd);
    return {std::move(data), std::nullopt};
}

std::string LoadFromFile(const std::string& filePath) {
    auto [data, err] = ReadFile(filePath);
    if (err) fatalLine("Error reading config.yaml file: " + *err);
    return std::move(data);
}

}  // namespace yamlUtil
