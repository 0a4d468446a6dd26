// Loading of YAML files from disk.
#pragma once

#include <string>

#include "tessel/errorUtil/error.h"

namespace yamlUtil {

/// Reads the whole file. Refused with the system's text ("open config.yaml: No such file or directory").
errorUtil::Result<std::string> ReadFile(const std::string& filePath);

/// Reads the whole file and returns its bytes. A file that cannot be read is fatal at start-up:
/// the process ends with "Error reading config.yaml file: <error>" on standard error, status 1.
std::string LoadFromFile(const std::string& filePath);

}  // namespace yamlUtil
