// The account changes of daily operation, each committed with its audit record, and the reads
// of sign-in and of the account list. The flag of a disabled account is a column added at the
// end of the admin table (`disabled`, 0 by default), so readers of the other columns see no change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "center/velmora/internal/admin/admin.h"
#include "center/velmora/internal/admin/audit.h"
#include "tessel/anyUtil/any.h"
#include "tessel/mysqlUtil/error.h"

namespace admin {

/// Start-up, after the tables: adds the `disabled` column to an admin table that lacks it.
void UpgradeAdminTable(mysqlUtil::DB& db);

/// An account as sign-in sees it.
struct SignInRow {
    std::shared_ptr<Admin> admin;
    bool disabled = false;
};

/// The rows whose account the database matches to account, in id order (at most 8).
errorUtil::Result<std::vector<SignInRow>> SignInRows(const std::string& account);

/// Inserts the account with its record (whose target id becomes the new id); the new id.
errorUtil::Result<int64_t> AddAudited(Admin& row, AdminAudit audit);

/// Writes the seven fields of Add (all but account and password) of the row with fields.ID.
/// NotFound for an unknown id.
mysqlUtil::Error UpdateAudited(const Admin& fields, const AdminAudit& audit);

/// Stores a new password form for id. With expected, only while the stored form is still that
/// one (NotFound otherwise, as for an unknown id).
mysqlUtil::Error SetPasswordAudited(int64_t id, const std::string& stored, const std::string* expected,
                                    const AdminAudit& audit);

/// Why SetDisabledAudited refused.
enum class DisableRefusal { None, LastEnabled };
/// Sets the disabled flag of id. NotFound for an unknown id; disabling the last enabled account
/// is refused (*refusal set, nothing changed).
mysqlUtil::Error SetDisabledAudited(int64_t id, bool disabled, const AdminAudit& audit, DisableRefusal* refusal);

/// A rewrite of the stored form after a sign-in (MD5 to argon2id), only while it is still old.
void RewritePassword(int64_t id, const std::string& old, const std::string& stored);

/// {"Total", "Items"} of the accounts in id order: the eight keys of Get, "id" and "disabled".
errorUtil::Result<anyUtil::Map> ListAdmins(int64_t offset, int64_t limit);

}  // namespace admin
