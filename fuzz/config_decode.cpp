// config.yaml text into the settings record.
#include <string>

#include "center/common/configsYaml/decode.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    configYaml::Config config;
    configYaml::Unmarshal(std::string(fuzz::Text(data, size)), config);
    return 0;
}
