// AdminApi: the administrator accounts over the web API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "center/common/webServer/registry.h"
#include "center/common/webServer/responseObject.h"
#include "center/velmora/internal/admin/admin.h"

namespace admin {

using AdminRef = std::shared_ptr<const Admin>;

struct AdminApi {
    /// Adds an account; any logged-in administrator may. Answers {"id": new id}.
    webServer::ResponseObject Add(AdminRef useAdmin, std::string account, std::string name, webServer::Secret password,
                                  int32_t sex, std::string birthday, int64_t phone, std::string email,
                                  std::string wechatGroup, std::string describe);
    /// Reads an account, without its id and password digest.
    webServer::ResponseObject Get(AdminRef useAdmin, int64_t adminId);
    /// Signs in and answers {"Token": decimal token}; needs no token itself.
    webServer::ResponseObject Login(std::string account, webServer::Secret password);
    /// Ends the caller's login.
    webServer::ResponseObject Logout(AdminRef useAdmin);
    /// {"Total", "Items"}: the accounts in id order, without password digests.
    webServer::ResponseObject List(AdminRef useAdmin, int64_t offset, int32_t limit);
    /// Rewrites the fields of Add but the account and the password.
    webServer::ResponseObject Update(AdminRef useAdmin, int64_t id, std::string name, int32_t sex, std::string birthday,
                                     int64_t phone, std::string email, std::string wechatGroup, std::string describe);
    /// The caller's own password; the caller stays signed in.
    webServer::ResponseObject ChangePassword(AdminRef useAdmin, webServer::Secret oldPassword,
                                             webServer::Secret newPassword);
    /// Another account's password; that account's login ends.
    webServer::ResponseObject ResetPassword(AdminRef useAdmin, int64_t id, webServer::Secret newPassword);
    /// The account can no longer sign in, and its login ends.
    webServer::ResponseObject Disable(AdminRef useAdmin, int64_t id);
    webServer::ResponseObject Enable(AdminRef useAdmin, int64_t id);
    /// {"Total", "Items"}: the audit trail, newest first.
    webServer::ResponseObject Audit(AdminRef useAdmin, int64_t offset, int32_t limit);
};

}  // namespace admin
