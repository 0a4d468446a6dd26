// The admin module's start-up registrations.
#pragma once

#include <string>

namespace admin {

/// Start-up, after the connections and the web framework: the table model, AdminApi,
/// and the remarks (which also exempt Login from the token).
void Init();

/// The out-parameter remark of an operation, from its own entry lines (key, value).
std::string OutParamText(std::initializer_list<std::pair<const char*, const char*>> entries);

}  // namespace admin
