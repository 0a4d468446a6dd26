#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tessel/fileUtil/fileUtil.h"

namespace fileUtil {

std::string ErrnoReason(int err) {
    std::string reason = std::strerror(err);
    // Go-style texts: lower-case first letter ("no such file or directory"), acronyms kept.
    if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z'))
        reason[0] = char(reason[0] - 'A' + 'a');
    return reason;
}

std::string ErrnoText(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + ErrnoReason(err);
}

std::pair<bool, Error> IsFileExists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return {!S_ISDIR(st.st_mode), std::nullopt};
    if (errno == ENOENT) return {false, std::nullopt};
    return {true, ErrnoText("stat", path, errno)};
}

std::pair<bool, Error> IsDirectoryExists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return {S_ISDIR(st.st_mode), std::nullopt};
    if (errno == ENOENT) return {false, std::nullopt};
    return {true, ErrnoText("stat", path, errno)};
}

void DeleteFile(const std::string& fileName) { ::unlink(fileName.c_str()); }

}  // namespace fileUtil
