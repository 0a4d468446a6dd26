#include "center/quistel/internal/adminExec.h"

#include <stdexcept>

namespace internal {

std::optional<std::string> ExecOnAdmin(const std::string& sql) {
    (void)sql;
    // Until the store's connection set is wired in, there is no admin handle.
    throw std::runtime_error("admin database is not configured");
}

}  // namespace internal
