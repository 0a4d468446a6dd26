// Writing whole texts to files, creating their directory on the way.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fileUtil {

/// Writes args one after another into filePath/fileName (joined into one cleaned path), creating filePath (0777 less
/// the umask) when missing. ifAppend adds at the end, otherwise the file is emptied first.
/// Returns the open or write error; a failed directory creation shows as the open error.
std::error_code WriteFile(const std::string& filePath, const std::string& fileName, bool ifAppend,
                          const std::vector<std::string>& args);

/// Appends data to filePath/fileName in one write and flushes it to stable storage (fdatasync;
/// a new file's directory entry too) before returning. On any error the file is cut back to
/// its size before the call, so no part of data stays behind, and the error is returned.
/// It holds an exclusive flock on the file while it writes, waiting for another holder, and
/// writes to the file the name names once it has the lock (one replaced meanwhile is reopened).
std::error_code AppendDurably(const std::string& filePath, const std::string& fileName, std::string_view data);

/// True when path exists and is a directory.
bool IsDirExists(const std::string& path);

}  // namespace fileUtil
