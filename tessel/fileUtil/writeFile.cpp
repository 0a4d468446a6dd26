#include "tessel/fileUtil/writeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

namespace fileUtil {
namespace {
// Serialises the directory test and creation of concurrent writers.
std::mutex mutex;

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

// filePath and fileName joined with "/"; duplicate separators, "." and ".." resolved.
std::string JoinPath(const std::string& filePath, const std::string& fileName) {
    std::string joined;
    if (!filePath.empty() && !fileName.empty()) joined = filePath + "/" + fileName;
    else joined = filePath.empty() ? fileName : filePath;
    if (joined.empty()) return joined;
    std::string clean = std::filesystem::path(joined).lexically_normal().string();
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    return clean.empty() ? "." : clean;
}
}  // namespace

bool IsDirExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code WriteFile(const std::string& filePath, const std::string& fileName, bool ifAppend,
                          const std::vector<std::string>& args) {
    const std::string full = JoinPath(filePath, fileName);
    {
        std::lock_guard lk(mutex);
        if (!IsDirExists(filePath)) {
            std::error_code ignored;  // the open below reports what went wrong
            std::filesystem::create_directories(filePath, ignored);
        }
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (ifAppend ? O_APPEND : O_TRUNC);
    int fd = ::open(full.c_str(), flags, 0777);
    if (fd < 0) return LastError();
    for (const std::string& text : args) {
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::error_code ec = LastError();
                ::close(fd);
                return ec;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    if (::close(fd) != 0) return LastError();
    return {};
}

}  // namespace fileUtil
