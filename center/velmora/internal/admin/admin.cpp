/*
 * Ties the fields of Admin to the columns of the `admin` table, lists them as name and value
 * pairs, and computes the MD5 digest of a password.
 */
#include "center/velmora/internal/admin/admin.h"

#include "tessel/securityUtil/securityUtil.h"

namespace admin {

// The order is part of the contract: accounts.cpp selects, reads and inserts by column index.
// `disabled` is not declared here, so ReadRow takes it separately, after these.
const mysqlUtil::Schema<Admin>& Admin::ModelSchema() {
    static const mysqlUtil::Schema<Admin> schema = mysqlUtil::Schema<Admin>("admin")
        .Column("id", &Admin::ID, "管理员id", {.primaryKey = true, .autoIncrement = true})
        .Column("account", &Admin::Account, "账号")
        .Column("name", &Admin::Name, "管理员名称")
        .Column("password", &Admin::Password, "管理员密码")
        .Column("sex", &Admin::Sex, "性别")
        .Column("birthday", &Admin::Birthday, "生日")
        .Column("phone", &Admin::Phone, "手机")
        .Column("email", &Admin::Email, "邮箱")
        .Column("wechat_group", &Admin::WechatGroup, "微信群")
        .Column("describe", &Admin::Describe, "备注");
    return schema;
}

// Uses the column names as keys and includes the stored password, so a caller that shows the
// result must drop it.
std::vector<std::pair<std::string, anyUtil::Any>> Admin::Fields() const {
    using K = anyUtil::Any::Kind;
    return {
        {"id", anyUtil::Any::Signed(K::Int64, ID)},
        {"account", Account},
        {"name", Name},
        {"password", Password},
        {"sex", anyUtil::Any::Signed(K::Int32, Sex)},
        {"birthday", Birthday},
        {"phone", anyUtil::Any::Signed(K::Int64, Phone)},
        {"email", Email},
        {"wechat_group", WechatGroup},
        {"describe", Describe},
    };
}

std::string PasswordDigest(const std::string& password) { return securityUtil::Md5Bytes(std::string_view(password), true); }

}  // namespace admin
