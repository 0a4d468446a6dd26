/*
 * Reads and changes the rows of the `admin` table. A change to an account runs in a transaction
 * that also writes its audit record, so neither is kept without the other; the password rewrite
 * after a sign-in is the exception and leaves no record. Changes to an existing row lock it first,
 * then decide and write under that lock. The reads share one column list and one row parser, which
 * must agree on the order, and they name `disabled`, so UpgradeAdminTable has to run before them.
 */
#include "center/velmora/internal/admin/accounts.h"

#include "center/common/connection/connection.h"
#include "center/velmora/internal/admin/dbErrorLog.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stringUtil/forLog.h"

namespace admin {
namespace {

using anyUtil::Any;
using K = anyUtil::Any::Kind;

// The model does not declare the account unique, so a sign-in may match several rows; this bounds
// how many are loaded.
constexpr size_t kSignInRows = 8;

mysqlUtil::Error noHandle() { return mysqlUtil::Error::Invalid("the admin database is not configured"); }

// The admin columns in model order, then the flag.
const std::string& SelectColumns() {
    // Built once, on first use. The names must be quoted: `describe` is a reserved word in MySQL.
    static const std::string cols = [] {
        std::string s;
        for (const auto& c : Admin::ModelSchema().Table().columns) s += mysqlUtil::QuoteIdent(c.name) + ",";
        return s + "`disabled`";
    }();
    return cols;
}

// A row of SelectColumns.
bool ReadRow(const mysqlUtil::Row& r, SignInRow* out) {
    size_t n = Admin::ModelSchema().Table().columns.size();
    // The model has ten columns, so a row must hold eleven values, with the flag at index 10.
    if (r.size() != n + 1) return false;
    out->admin = std::make_shared<Admin>();
    for (size_t i = 0; i < n; ++i)
        if (!out->admin->SetColumnValue(i, r[i])) return false;
    int64_t d = 0;
    mysqlUtil::ToInt(r[n], false, &d);
    out->disabled = d != 0;
    return true;
}

// Locks the row of id for the transaction; NotFound when there is none.
mysqlUtil::Error LockRow(mysqlUtil::Tx& tx, int64_t id, bool* disabled = nullptr) {
    mysqlUtil::Rows rows;
    // An UPDATE alone could not report an unknown id: by default MySQL counts changed rows, so
    // writing equal values gives 0, just as a missing row does.
    if (auto err = tx.Query("SELECT `disabled` FROM `admin` WHERE `id` = ? FOR UPDATE", {Any::Signed(K::Int64, id)},
                            &rows, 1))
        return err;
    if (rows.rows.empty()) return mysqlUtil::RecordNotFound();
    if (disabled) {
        int64_t d = 0;
        mysqlUtil::ToInt(rows.rows[0][0], false, &d);
        *disabled = d != 0;
    }
    return {};
}

// Runs fn in a transaction on the admin database and logs a failure under the text in what.
// NotFound is not logged, being an ordinary answer to an unknown id or an outdated password.
mysqlUtil::Error InTransaction(const std::function<mysqlUtil::Error(mysqlUtil::Tx&)>& fn, const char* what) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return noHandle();
    mysqlUtil::Error err = db->Transaction(fn);
    if (err && !err.IsNotFound()) LogDbError(what, err);
    return err;
}

}  // namespace

// Looks for the column first, so a table that already has it is not altered. Failures are logged
// and not returned, so start-up goes on.
void UpgradeAdminTable(mysqlUtil::DB& db) {
    auto has = [&](bool* exists) {
        mysqlUtil::Rows rows;
        // DATABASE() limits the search to the current schema; an `admin` table in another one does
        // not count.
        mysqlUtil::Error err = db.Query("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
                                        "AND table_name = 'admin' AND column_name = 'disabled'",
                                        {}, &rows, 1);
        // Stays 0 when the query fails, so *exists means something only if no error came back;
        // both callers test the error first.
        int64_t n = 0;
        if (!err && !rows.rows.empty()) mysqlUtil::ToInt(rows.rows[0][0], false, &n);
        *exists = n > 0;
        return err;
    };
    bool exists = false;
    if (auto err = has(&exists)) return LogDbError("admin表检查disabled列失败：", err);
    if (exists) return;
    // The default of 0 leaves every existing account enabled. Without a position the column goes
    // last, behind the model's columns.
    if (auto err = db.Exec("ALTER TABLE `admin` ADD COLUMN `disabled` TINYINT NOT NULL DEFAULT 0 COMMENT '已停用'")) {
        // Another instance starting at the same moment may have added it first.
        if (!has(&exists) && exists) return;
        LogDbError("admin表添加disabled列失败：", err);
    }
}

// No match is an empty vector, not an error. The id order makes the cut predictable: of ten
// matching rows, the two with the highest ids are left out.
errorUtil::Result<std::vector<SignInRow>> SignInRows(const std::string& account) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return noHandle();
    static const std::string sql =
        "SELECT " + SelectColumns() + " FROM `admin` WHERE `account` = ? ORDER BY `id` LIMIT " + std::to_string(kSignInRows);
    mysqlUtil::Rows rows;
    if (auto err = db->Query(sql, {account}, &rows)) {
        LogDbError("管理员登录失败 错误信息：", err);
        return err;
    }
    std::vector<SignInRow> out;
    for (const auto& r : rows.rows) {
        SignInRow row;
        if (!ReadRow(r, &row)) return mysqlUtil::Error::Invalid("admin: a row of unexpected columns");
        out.push_back(std::move(row));
    }
    return out;
}

// Calls Transaction itself, not through InTransaction, so that a commit of unknown outcome gets
// its own message. The audit record is taken by value because its target id is filled in here.
errorUtil::Result<int64_t> AddAudited(Admin& row, AdminAudit audit) {
    const mysqlUtil::TableDef& t = row.Table();
    mysqlUtil::Args args;
    // Nine of the ten columns, in model order to suit the placeholders of InsertSql; the database
    // assigns the id.
    for (size_t i = 0; i < t.columns.size(); ++i)
        if (!t.columns[i].primaryKey) args.push_back(row.ColumnValue(i));
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return noHandle();
    mysqlUtil::Error err = db->Transaction([&](mysqlUtil::Tx& tx) {
        mysqlUtil::ExecResult res;
        if (auto e = tx.Exec(mysqlUtil::InsertSql(t, false), args, &res)) return e;
        // Set before the commit, so row.ID counts only when the call succeeds.
        row.ID = int64_t(res.lastInsertId);
        audit.TargetID = row.ID;
        return WriteAudit(tx, audit);
    });
    // The error is still returned below, so a caller must not take every error as proof that
    // nothing was added.
    if (err.OutcomeUnknown()) {
        logUtilPlus::ErrorLog("添加管理员失败 错误信息：%s；unknown outcome: the connection was lost at the commit, so "
                              "account %s may have been added; check before adding it again",
                              err.Text(), stringUtil::ForLog(row.Account));
    } else if (err) {
        LogDbError("添加管理员失败 错误信息：", err);
    }
    if (err) return err;
    return row.ID;
}

mysqlUtil::Error UpdateAudited(const Admin& f, const AdminAudit& audit) {
    return InTransaction(
        [&](mysqlUtil::Tx& tx) {
            // Ends with NotFound before anything is written, so an unknown id leaves no audit
            // record.
            if (auto err = LockRow(tx, f.ID)) return err;
            if (auto err = tx.Exec("UPDATE `admin` SET `name` = ?, `sex` = ?, `birthday` = ?, `phone` = ?, `email` = ?, "
                                   "`wechat_group` = ?, `describe` = ? WHERE `id` = ?",
                                   {f.Name, Any::Signed(K::Int32, f.Sex), f.Birthday, Any::Signed(K::Int64, f.Phone),
                                    f.Email, f.WechatGroup, f.Describe, Any::Signed(K::Int64, f.ID)}))
                return err;
            return WriteAudit(tx, audit);
        },
        "修改管理员失败 错误信息：");
}

mysqlUtil::Error SetPasswordAudited(int64_t id, const std::string& stored, const std::string* expected,
                                    const AdminAudit& audit) {
    return InTransaction(
        [&](mysqlUtil::Tx& tx) {
            mysqlUtil::Rows rows;
            if (auto err = tx.Query("SELECT `password` FROM `admin` WHERE `id` = ? FOR UPDATE",
                                    {Any::Signed(K::Int64, id)}, &rows, 1))
                return err;
            std::string now;
            // The stored form is compared under the row lock, so check and write are one step. If
            // two changes both expect form A and the first stores B, the second then reads B, gets
            // NotFound, and B stays. A null expected skips the comparison.
            if (rows.rows.empty() || !mysqlUtil::ToText(rows.rows[0][0], &now) || (expected && now != *expected))
                return mysqlUtil::RecordNotFound();
            if (auto err = tx.Exec("UPDATE `admin` SET `password` = ? WHERE `id` = ?", {stored, Any::Signed(K::Int64, id)}))
                return err;
            return WriteAudit(tx, audit);
        },
        "修改管理员密码失败 错误信息：");
}

mysqlUtil::Error SetDisabledAudited(int64_t id, bool disabled, const AdminAudit& audit, DisableRefusal* refusal) {
    *refusal = DisableRefusal::None;
    return InTransaction(
        [&](mysqlUtil::Tx& tx) {
            bool was = false;
            if (auto err = LockRow(tx, id, &was)) return err;
            // Only a step from enabled to disabled can lower the number of enabled accounts;
            // enabling, or disabling again, needs no count.
            if (disabled && !was) {
                // The enabled rows are locked too: two administrators disabling each other at
                // the same moment cannot leave none.
                mysqlUtil::Rows rows;
                // The target is left out of the count. With only 1 and 2 enabled, disabling 2
                // finds one other and goes on; disabling 1 after that finds none and is refused.
                if (auto err = tx.Query("SELECT COUNT(*) FROM `admin` WHERE `disabled` = 0 AND `id` <> ? FOR UPDATE",
                                        {Any::Signed(K::Int64, id)}, &rows, 1))
                    return err;
                int64_t others = 0;
                if (!rows.rows.empty()) mysqlUtil::ToInt(rows.rows[0][0], false, &others);
                if (others == 0) {
                    *refusal = DisableRefusal::LastEnabled;
                    // An error is returned to abandon the transaction; the caller recognizes this
                    // case by *refusal.
                    return mysqlUtil::Error::Invalid("the last enabled account");
                }
            }
            if (auto err = tx.Exec("UPDATE `admin` SET `disabled` = ? WHERE `id` = ?",
                                   {Any::Signed(K::Int32, disabled ? 1 : 0), Any::Signed(K::Int64, id)}))
                return err;
            return WriteAudit(tx, audit);
        },
        disabled ? "停用管理员失败 错误信息：" : "启用管理员失败 错误信息：");
}

// The old form in the WHERE clause makes this a single conditional write: if the password changed
// since the sign-in read it, no row matches and the newer one stays. A failure is only logged, and
// the old form remains.
void RewritePassword(int64_t id, const std::string& old, const std::string& stored) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return;
    if (auto err = db->ExecArgs("UPDATE `admin` SET `password` = ? WHERE `id` = ? AND `password` = ?",
                                {stored, Any::Signed(K::Int64, id), old}))
        LogDbError("管理员密码升级失败 错误信息：", err);
}

// Total counts all accounts, not the page: an offset past the end gives empty Items and the full
// Total. The two queries share no transaction, so an account added between them can make them
// differ.
errorUtil::Result<anyUtil::Map> ListAdmins(int64_t offset, int64_t limit) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return noHandle();
    mysqlUtil::Rows count, rows;
    if (auto err = db->Query("SELECT COUNT(*) FROM `admin`", {}, &count, 1)) {
        LogDbError("获取管理员列表失败 错误信息：", err);
        return err;
    }
    static const std::string sql = "SELECT " + SelectColumns() + " FROM `admin` ORDER BY `id` LIMIT ? OFFSET ?";
    if (auto err = db->Query(sql, {Any::Signed(K::Int64, limit), Any::Signed(K::Int64, offset)}, &rows)) {
        LogDbError("获取管理员列表失败 错误信息：", err);
        return err;
    }
    int64_t total = 0;
    if (!count.rows.empty()) mysqlUtil::ToInt(count.rows[0][0], false, &total);
    anyUtil::List items;
    for (const auto& r : rows.rows) {
        SignInRow row;
        if (!ReadRow(r, &row)) return mysqlUtil::Error::Invalid("admin: a row of unexpected columns");
        const Admin& a = *row.admin;
        // ReadRow also loads the stored password; it is left out of these keys and must stay out
        // of the list.
        items.push_back(anyUtil::Map{
            {"id", Any::Signed(K::Int64, a.ID)},
            {"account", a.Account},
            {"name", a.Name},
            {"sex", Any::Signed(K::Int32, a.Sex)},
            {"birthday", a.Birthday},
            {"phone", Any::Signed(K::Int64, a.Phone)},
            {"email", a.Email},
            {"wechatGroup", a.WechatGroup},
            {"describe", a.Describe},
            {"disabled", row.disabled},
        });
    }
    return anyUtil::Map{{"Total", Any::Signed(K::Int64, total)}, {"Items", std::move(items)}};
}

}  // namespace admin
