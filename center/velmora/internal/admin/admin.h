// The administrator account: a row of the `admin` table, and the logged-in user's record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessel/anyUtil/any.h"
#include "tessel/mysqlUtil/model.h"

namespace admin {

struct Admin : mysqlUtil::ModelOf<Admin>, anyUtil::Record {
    int64_t ID = 0;
    std::string Account;
    std::string Name;
    std::string Password;  // MD5 of the password, 32 upper-case hex digits
    int32_t Sex = 0;
    std::string Birthday;
    int64_t Phone = 0;
    std::string Email;
    std::string WechatGroup;
    std::string Describe;

    static const mysqlUtil::Schema<Admin>& ModelSchema();
    std::string TableName() const { return "admin"; }

    std::string TypeName() const override { return "Admin"; }
    std::vector<std::pair<std::string, anyUtil::Any>> Fields() const override;
};

/// The password digest stored in Password: MD5 of the UTF-8 bytes, upper-case hex.
std::string PasswordDigest(const std::string& password);

}  // namespace admin
