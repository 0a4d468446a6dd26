// Reads and writes of the admin table on the admin database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "center/velmora/internal/admin/admin.h"
#include "tessel/mysqlUtil/error.h"

namespace admin {

/// The account read, or why not.
using AdminResult = errorUtil::Result<std::shared_ptr<Admin>>;

/// Inserts the account; the database assigns ID, which is returned. A failed insert is logged
/// here and its error returned.
errorUtil::Result<int64_t> AddAdmin(Admin& admin);

/// The account with this id; NotFound when there is none.
AdminResult GetAdminByID(int64_t adminID);

/// The first account (lowest id) with this account name and password digest.
AdminResult Login(const std::string& account, const std::string& password);

}  // namespace admin
