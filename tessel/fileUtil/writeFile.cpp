#include "tessel/fileUtil/writeFile.h"

#include <fcntl.h>
#include <sys/file.h>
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

// Flushes a directory's entries (a file or directory just created in it).
void SyncDir(const std::string& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Creates filePath with its missing parents, syncing the entries made. False when it is not
// there afterwards.
bool MakeDirs(const std::string& filePath) {
    std::lock_guard lk(mutex);
    if (IsDirExists(filePath)) return true;
    std::error_code ec;
    std::filesystem::path p(filePath);
    std::filesystem::create_directories(p, ec);
    if (ec) return false;
    for (auto d = p; d.has_relative_path() && d.has_parent_path(); d = d.parent_path()) SyncDir(d.parent_path().string());
    return IsDirExists(filePath);
}
}  // namespace

std::error_code AppendDurably(const std::string& filePath, const std::string& fileName, std::string_view data) {
    const std::string full = JoinPath(filePath, fileName);
    MakeDirs(filePath);  // a failure shows as the open's error
    bool existed = false;
    int fd = -1;
    struct stat st;
    // A replay of the file holds its lock while it works and then renames a shorter copy over
    // it (or removes it): wait for the lock, and append only to the file the name still names.
    for (;;) {
        existed = ::access(full.c_str(), F_OK) == 0;
        fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
        if (fd < 0) return LastError();
        int locked;
        while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat named;
        if (locked != 0 || ::fstat(fd, &st) != 0) {
            std::error_code ec = LastError();
            ::close(fd);
            return ec;
        }
        if (::stat(full.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) break;
        ::close(fd);
    }
    std::error_code ec;
    for (size_t off = 0; off < data.size();) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ec = n < 0 ? LastError() : std::make_error_code(std::errc::no_space_on_device);
            break;
        }
        off += static_cast<size_t>(n);
    }
    if (!ec && ::fdatasync(fd) != 0) ec = LastError();
    if (ec) {
        // A record cut short would run into the next one: back to the last whole record.
        while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
        }
        ::close(fd);
        return ec;
    }
    if (::close(fd) != 0) return LastError();
    if (!existed) SyncDir(filePath);
    return {};
}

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
