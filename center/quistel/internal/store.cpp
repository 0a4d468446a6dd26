#include "center/quistel/internal/store.h"

#include <stdexcept>

namespace internal {

// Until the store's connection set is wired in, there is no admin handle.
std::optional<std::string> ExecOnAdmin(const std::string&) {
    throw std::runtime_error("admin database is not configured");
}

void UseAdminAsModelDB() {}

void BuildTables() {}

}  // namespace internal
