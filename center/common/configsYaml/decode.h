// Decoding of config.yaml text into the settings record.
#pragma once

#include <string>

#include "center/common/configsYaml/config.h"
#include "tessel/errorUtil/error.h"

namespace configYaml {

/// Decodes YAML text into out. Unknown keys are ignored and absent keys keep their zero value;
/// text that is not YAML, or a value that does not fit its key's type, is Invalid
/// (every such value is named in the one-line error text).
errorUtil::Error Unmarshal(const std::string& text, Config& out);

}  // namespace configYaml
