// File tests, tree listing, tar and gzip writers used by the log archive.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tessel/errorUtil/error.h"

namespace fileUtil {

/// A failed file operation is Refused, its text as "open LOG/x.txt: permission denied".
using Error = errorUtil::Error;

/// (true, none) for an existing non-directory, (false, none) when missing,
/// (true, error) when its status cannot be read for another reason.
std::pair<bool, Error> IsFileExists(const std::string& path);

/// (true, none) for a directory, (false, none) for a non-directory or a missing path,
/// (true, error) on any other failure.
std::pair<bool, Error> IsDirectoryExists(const std::string& path);

/// Files below path (depth first, names in byte order, directories not listed) whose
/// base name begins with prefix and ends with suffix, as path joined with the relative path.
/// A missing directory gives an empty list; a read failure stops the walk with the files so far.
std::pair<std::vector<std::string>, Error> GetFileList2(const std::string& path, const std::string& prefix,
                                                         const std::string& suffix);

/// Writes a ustar archive (pax only where ustar cannot describe a file) of the regular files
/// in sourceList, each entry named by its base name. Directories and unreadable paths are skipped.
Error Tar(const std::vector<std::string>& sourceList, const std::string& target);

/// Compresses source into <target or source's directory>/<base name of source>.gz: gzip at level 6,
/// header name = base name of source, modification time 0.
Error Gzip(const std::string& source, const std::string& target);

/// Removes the file; failures are ignored.
void DeleteFile(const std::string& fileName);

/// "op path: reason" for errno, as the error texts of this package read.
std::string ErrnoText(const char* op, const std::string& path, int err);
/// ErrnoText as the package's error.
Error ErrnoError(const char* op, const std::string& path, int err);
/// The reason alone, in lower case as Go writes it ("permission denied").
std::string ErrnoReason(int err);
/// A system error text as Go writes it: first letter in lower case, acronyms kept.
std::string GoReason(std::string text);

}  // namespace fileUtil
