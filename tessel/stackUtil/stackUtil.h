// Functions, source files and lines of code addresses of this process, read from the debug
// information and symbol tables of the program and the shared libraries it has loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stackUtil {

/// Start-up: sets up the lookups now instead of at the first one. Calling it is optional.
void Init();

/// One function at an address: with inlining, an address is inside several at once.
struct Frame {
    std::string function;  // the name as the debug information spells it (mangled); empty when unknown
    std::string file;      // empty when unknown
    int line = 0;
};

/// What the debug information says of pc, the innermost inlined function first, then those it
/// was inlined into; empty when it knows nothing of pc. Files of this program are absolute and
/// normalised; other modules' files are as their debug information names them.
/// Safe from any number of threads.
std::vector<Frame> Frames(uintptr_t pc);

/// The symbol-table name (mangled) of the function holding pc; empty when there is none.
std::string Symbol(uintptr_t pc);

}  // namespace stackUtil
