#include "center/velmora/internal/admin/adminLogic.h"

#include "center/common/connection/connection.h"
#include "tessel/logUtilPlus/logUtilPlus.h"

namespace admin {
namespace {

mysqlUtil::Error noHandle() { return mysqlUtil::Error::Usage("the admin database is not configured"); }

}  // namespace

std::pair<int64_t, mysqlUtil::Error> AddAdmin(Admin& admin) {
    mysqlUtil::DB* db = connection::AdminDB();
    mysqlUtil::Error err = db ? mysqlUtil::Insert(*db, admin) : noHandle();
    if (err) logUtilPlus::ErrorLog("添加管理员失败 错误信息：%s", err.Text());
    return {admin.ID, err};
}

std::pair<std::shared_ptr<Admin>, mysqlUtil::Error> GetAdminByID(int64_t adminID) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return {nullptr, noHandle()};
    auto admin = std::make_shared<Admin>();
    if (mysqlUtil::Error err = mysqlUtil::First(*db, *admin, anyUtil::Any(adminID))) return {nullptr, err};
    return {admin, {}};
}

std::pair<std::shared_ptr<Admin>, mysqlUtil::Error> Login(const std::string& account, const std::string& password) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return {nullptr, noHandle()};
    auto admin = std::make_shared<Admin>();
    if (mysqlUtil::Error err = mysqlUtil::FirstWhere(*db, *admin, "account = ? AND password = ?", {account, password}))
        return {nullptr, err};
    return {admin, {}};
}

}  // namespace admin
