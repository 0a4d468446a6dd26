// Temporary working directories and whole-file reads for the end-to-end tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// A fresh directory under the system temp dir, removed with everything in it on destruction
// (kept when E2E_KEEP_DIRS is set, to look at logs after a failure).
class WorkDir {
public:
    explicit WorkDir(std::string_view prefix = "e2e");
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

    // Writes config.yaml into the directory.
    void WriteConfig(std::string_view yaml) const;
    // Writes a file (parent directories created) relative to the directory.
    void WriteFile(std::string_view relative, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// The whole file; empty when it does not exist or cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes the file whole (parent directories created); throws on failure.
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace support
