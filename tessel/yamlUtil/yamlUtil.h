// Loading of YAML files from disk.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace yamlUtil {

/// Reads the whole file. The error is the system's text ("open config.yaml: No such file or directory").
std::pair<std::string, std::optional<std::string>> ReadFile(const std::string& filePath);

/// Reads the whole file and returns its bytes. A file that cannot be read is fatal at start-up:
/// the process ends with "Error reading config.yaml file: <error>" on standard error, status 1.
std::string LoadFromFile(const std::string& filePath);

}  // namespace yamlUtil
