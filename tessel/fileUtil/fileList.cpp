/*
 * Collects the files of a directory tree whose names match a prefix and a suffix. GetFileList2
 * checks and normalizes the start path, then walk goes down the tree, taking the sorted names of
 * each directory from readNames. The first failure ends the whole walk, but matches found before
 * it stay in the shared output vector.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "tessel/fileUtil/fileUtil.h"

namespace fileUtil {
namespace {

bool hasPrefix(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool hasSuffix(const std::string& s, const std::string& x) {
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

// Lists dir's entries in byte order; errors come back as text.
Error readNames(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return ErrnoError("open", dir, errno);
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
        errno = 0;
    }
    // Saved first, because closedir may change errno.
    int err = errno;
    ::closedir(d);
    if (err) return ErrnoError("readdirent", dir, err);
    std::sort(names.begin(), names.end());
    return Error{};
}

Error walk(const std::string& dir, const std::string& prefix, const std::string& suffix,
           std::vector<std::string>& out) {
    std::vector<std::string> names;
    if (auto err = readNames(dir, names)) return err;
    for (const auto& name : names) {
        std::string full = dir + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links: a link to a directory is matched by name like a
        // file and not entered, so links cannot make the walk run in circles.
        if (::lstat(full.c_str(), &st) != 0) return ErrnoError("lstat", full, errno);
        if (S_ISDIR(st.st_mode)) {
            if (auto err = walk(full, prefix, suffix, out)) return err;
            continue;
        }
        if (hasPrefix(name, prefix) && hasSuffix(name, suffix)) out.push_back(full);
    }
    return Error{};
}

}  // namespace

std::pair<std::vector<std::string>, Error> GetFileList2(const std::string& path, const std::string& prefix,
                                                         const std::string& suffix) {
    std::vector<std::string> files;
    auto [isDir, err] = IsDirectoryExists(path);
    if (err) return {files, err};
    if (!isDir) return {files, Error{}};
    std::string root = std::filesystem::path(path).lexically_normal().string();
    // Normalizing "./LOG/" gives "LOG/". Without dropping the slash, walk would build
    // "LOG//x.txt".
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    Error walkErr = walk(root, prefix, suffix, files);
    return {files, walkErr};
}

}  // namespace fileUtil
