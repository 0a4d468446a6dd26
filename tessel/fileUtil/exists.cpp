/*
 * Answers existence questions through stat and turns errno values into the error texts that the
 * file functions return.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tessel/fileUtil/fileUtil.h"

namespace fileUtil {

std::string GoReason(std::string text) {
    // A capital in second place marks an acronym. "Permission denied" has an 'e' there and becomes
    // "permission denied", while a text beginning with "RPC" stays as it is.
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = char(text[0] - 'A' + 'a');
    return text;
}

std::string ErrnoReason(int err) { return GoReason(std::strerror(err)); }

std::string ErrnoText(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + ErrnoReason(err);
}

Error ErrnoError(const char* op, const std::string& path, int err) {
    return Error::Refused(ErrnoText(op, path, err));
}

std::pair<bool, Error> IsFileExists(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone counts as missing.
    if (::stat(path.c_str(), &st) == 0) return {!S_ISDIR(st.st_mode), Error{}};
    if (errno == ENOENT) return {false, Error{}};
    return {true, ErrnoError("stat", path, errno)};
}

std::pair<bool, Error> IsDirectoryExists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return {S_ISDIR(st.st_mode), Error{}};
    if (errno == ENOENT) return {false, Error{}};
    return {true, ErrnoError("stat", path, errno)};
}

void DeleteFile(const std::string& fileName) { ::unlink(fileName.c_str()); }

}  // namespace fileUtil
