// Names of code addresses of this process (package-internal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pprofUtil {

/// The demangled name of the function that holds the address, from the ELF symbol tables
/// of the loaded objects (so functions the executable does not export are found too).
std::optional<std::string> SymbolName(uintptr_t address);

}  // namespace pprofUtil
