// Writing whole texts to files, creating their directory on the way.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace fileUtil {

/// Writes args one after another into filePath/fileName (joined into one cleaned path), creating filePath (0777 less
/// the umask) when missing. ifAppend adds at the end, otherwise the file is emptied first.
/// Returns the open or write error; a failed directory creation shows as the open error.
std::error_code WriteFile(const std::string& filePath, const std::string& fileName, bool ifAppend,
                          const std::vector<std::string>& args);

/// True when path exists and is a directory.
bool IsDirExists(const std::string& path);

}  // namespace fileUtil
