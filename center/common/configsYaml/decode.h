// Decoding of config.yaml text into the settings record.
#pragma once

#include <optional>
#include <string>

#include "center/common/configsYaml/config.h"

namespace configYaml {

/// Decodes YAML text into out. Unknown keys are ignored and absent keys keep their zero value;
/// text that is not YAML, or a value that does not fit its key's type, is an error
/// (every such value is named in the one-line error text).
std::optional<std::string> Unmarshal(const std::string& text, Config& out);

}  // namespace configYaml
