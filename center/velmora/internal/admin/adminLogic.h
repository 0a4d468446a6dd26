// Reads and writes of the admin table on the admin database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "center/velmora/internal/admin/admin.h"
#include "tessel/mysqlUtil/error.h"

namespace admin {

/// Inserts the account; the database assigns ID. A failed insert is logged here and its error
/// returned with id 0.
std::pair<int64_t, mysqlUtil::Error> AddAdmin(Admin& admin);

/// The account with this id; NotFound when there is none.
std::pair<std::shared_ptr<Admin>, mysqlUtil::Error> GetAdminByID(int64_t adminID);

/// The first account (lowest id) with this account name and password digest.
std::pair<std::shared_ptr<Admin>, mysqlUtil::Error> Login(const std::string& account, const std::string& password);

}  // namespace admin
