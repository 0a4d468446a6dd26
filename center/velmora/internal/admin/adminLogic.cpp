/*
 * Inserts and looks up admin rows through the admin database handle, which is fetched anew on each
 * call and tested for null before use. Failures are logged here and then returned, so callers need
 * only pick their answer. "No row" comes back as an error too, but LogDbError leaves it out of the
 * log.
 */
#include "center/velmora/internal/admin/adminLogic.h"

#include "center/common/connection/connection.h"
#include "center/velmora/internal/admin/dbErrorLog.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stringUtil/forLog.h"

namespace admin {
namespace {

// Invalid, not NotFound: LogDbError would drop a NotFound, and the bad configuration would go
// unseen.
mysqlUtil::Error noHandle() { return mysqlUtil::Error::Invalid("the admin database is not configured"); }

}  // namespace

errorUtil::Result<int64_t> AddAdmin(Admin& admin) {
    mysqlUtil::DB* db = connection::AdminDB();
    mysqlUtil::Error err = db ? mysqlUtil::Insert(*db, admin) : noHandle();
    // Tested before the plain error case, because LogDbError may fold repeated lines and so lose
    // an account name.
    if (err.OutcomeUnknown()) {
        // Every one of these gets its line: the row may exist, and a client's retry would make
        // a second account. The password stays out.
        logUtilPlus::ErrorLog("添加管理员失败 错误信息：%s；unknown outcome: the connection was lost after the insert "
                              "was sent, so account %s may have been added; check before adding it again",
                              err.Text(), stringUtil::ForLog(admin.Account));
    } else if (err) {
        LogDbError("添加管理员失败 错误信息：", err);
    }
    if (err) return err;
    return admin.ID;
}

AdminResult GetAdminByID(int64_t adminID) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) {
        LogDbError("管理员数据库不可用：", noHandle());
        return noHandle();
    }
    auto admin = std::make_shared<Admin>();
    // The error converts to true on failure, so the body runs only when no row was read.
    if (mysqlUtil::Error err = mysqlUtil::First(*db, *admin, anyUtil::Any(adminID))) {
        LogDbError("获取管理员失败 错误信息：", err);
        return err;
    }
    return admin;
}

// password is compared as given, so the caller must pass the stored digest and not the plain text.
AdminResult Login(const std::string& account, const std::string& password) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) {
        LogDbError("管理员数据库不可用：", noHandle());
        return noHandle();
    }
    auto admin = std::make_shared<Admin>();
    if (mysqlUtil::Error err = mysqlUtil::FirstWhere(*db, *admin, "account = ? AND password = ?", {account, password})) {
        LogDbError("管理员登录失败 错误信息：", err);
        return err;
    }
    return admin;
}

}  // namespace admin
