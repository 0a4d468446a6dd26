// AdminApi: add, read and sign in administrator accounts over the web API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "center/common/webServer/registry.h"
#include "center/common/webServer/responseObject.h"
#include "center/velmora/internal/admin/admin.h"

namespace admin {

struct AdminApi {
    /// Adds an account; any logged-in administrator may. Answers {"id": new id}.
    webServer::ResponseObject Add(std::shared_ptr<const Admin> useAdmin, std::string account, std::string name,
                                  webServer::Secret password, int32_t sex, std::string birthday, int64_t phone,
                                  std::string email, std::string wechatGroup, std::string describe);
    /// Reads an account, without its id and password digest.
    webServer::ResponseObject Get(std::shared_ptr<const Admin> useAdmin, int64_t adminId);
    /// Signs in and answers {"Token": decimal token}; needs no token itself.
    webServer::ResponseObject Login(std::string account, webServer::Secret password);
};

}  // namespace admin
