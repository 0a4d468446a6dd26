/*
 * Writes a tar archive through libarchive to a file descriptor. Tar opens the target and passes
 * each listed path that is not a directory to addFile, which writes a header made from the stat
 * result and then the contents. The first error stops the loop, yet the archive and the descriptor
 * are still closed, and that error is the one returned.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tessel/fileUtil/fileUtil.h"

namespace fileUtil {
namespace {

// An id without a name leaves the name unset, and the entry keeps the number from stat. Both
// lookups can share buf because the user name is copied into the entry before the second one
// overwrites it.
void setOwnerNames(archive_entry* e, uid_t uid, gid_t gid) {
    char buf[4096];
    passwd pw{};
    passwd* pwp = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &pwp) == 0 && pwp) archive_entry_copy_uname(e, pwp->pw_name);
    group gr{};
    group* grp = nullptr;
    if (getgrgid_r(gid, &gr, buf, sizeof buf, &grp) == 0 && grp) archive_entry_copy_gname(e, grp->gr_name);
}

Error archiveError(archive* a, const std::string& path) {
    // The message may be null, for instance after a short write that libarchive does not count as
    // an error.
    const char* msg = archive_error_string(a);
    return Error::Refused("archive/tar: " + path + ": " + (msg ? msg : "write failed"));
}

// Header and contents of one file; the caller has the status already.
Error addFile(archive* a, const std::string& path, const struct stat& st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open", path, errno);
    archive_entry* e = archive_entry_new();
    archive_entry_copy_stat(e, &st);
    archive_entry_copy_pathname(e, std::filesystem::path(path).filename().c_str());
    // Whole seconds, as ustar keeps them: rounded to the nearest, halves up.
    archive_entry_set_mtime(e, st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0), 0);
    // ustar has a field for the modification time only; the other times would need the extended
    // form.
    archive_entry_unset_atime(e);
    archive_entry_unset_ctime(e);
    archive_entry_unset_birthtime(e);
    // Each entry carries its own contents, so the link count from stat is not passed on.
    archive_entry_set_nlink(e, 1);
    setOwnerNames(e, st.st_uid, st.st_gid);
    Error err;
    if (archive_write_header(a, e) != ARCHIVE_OK) err = archiveError(a, path);
    char buf[64 * 1024];
    while (!err) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = ErrnoError("read", path, errno);
            break;
        }
        if (n == 0) break;
        // The entry takes no more bytes than the size in its header. A file that has grown since
        // its stat gives a short count here and ends in an error.
        if (archive_write_data(a, buf, size_t(n)) != n) err = archiveError(a, path);
    }
    archive_entry_free(e);
    ::close(fd);
    return err;
}

}  // namespace

Error Tar(const std::vector<std::string>& sourceList, const std::string& target) {
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return ErrnoError("open", target, errno);
    archive* a = archive_write_new();
    // pax_restricted: plain ustar headers unless a file needs the extended form.
    archive_write_set_format_pax_restricted(a);
    // Keeps libarchive from padding the last block to its full size.
    archive_write_set_bytes_in_last_block(a, 1);
    Error err;
    if (archive_write_open_fd(a, out) != ARCHIVE_OK) err = archiveError(a, target);
    for (const auto& path : sourceList) {
        if (err) break;
        struct stat st;
        // stat follows symbolic links, as the open in addFile does, so a link to a file is stored
        // as that file's contents under the link's name.
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        err = addFile(a, path, st);
    }
    // A failed end-of-archive write leaves a truncated tar; report it so nothing is deleted.
    if (archive_write_close(a) != ARCHIVE_OK && !err) err = archiveError(a, target);
    archive_write_free(a);
    // archive_write_open_fd leaves the descriptor to its caller, so it is closed here, after
    // libarchive has written its last bytes.
    if (::close(out) != 0 && !err) err = ErrnoError("close", target, errno);
    return err;
}

}  // namespace fileUtil
