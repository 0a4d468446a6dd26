/*
 * Makes a uniquely named temporary directory that lives as long as its object, and reads and
 * writes files whole. The directory's own write methods resolve names against its path and hand
 * over to the free WriteFile.
 */
#include "tests/support/files.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace support {

WorkDir::WorkDir(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in tmpl's own buffer, so afterwards tmpl holds the real name.
    if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
}

WorkDir::~WorkDir() {
    if (std::getenv("E2E_KEEP_DIRS")) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void WorkDir::WriteConfig(std::string_view yaml) const { support::WriteFile(path_ / "config.yaml", yaml); }

void WorkDir::WriteFile(std::string_view relative, std::string_view content) const {
    support::WriteFile(path_ / relative, content);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the stream, so the check below also catches a write that fails only then.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace support
