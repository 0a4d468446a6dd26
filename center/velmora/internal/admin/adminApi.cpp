/*
 * Answers the web calls on administrator accounts. A handler checks its arguments first, then
 * calls the account and audit functions and reduces their errors to a status: APIDataError for
 * input it refuses, DataError for what fails later. Changes pass a ready "success" record down
 * with the new values, and a refusal or a missing target gets a record of its own afterwards.
 * Login and ChangePassword send their password checks through one shared throttle. Where a change
 * must end the target's login, that happens after the change is committed.
 */
#include "center/velmora/internal/admin/adminApi.h"

#include "center/common/configsYaml/configYaml.h"
#include "center/common/resultStatus/resultStatus.h"
#include "center/common/webServer/caller.h"
#include "center/common/webServer/token.h"
#include "center/velmora/internal/admin/accounts.h"
#include "center/velmora/internal/admin/adminLogic.h"
#include "center/velmora/internal/admin/audit.h"
#include "center/velmora/internal/admin/loginToken.h"
#include "center/velmora/internal/admin/password.h"
#include "center/velmora/internal/admin/throttle.h"
#include "tessel/logUtilPlus/logUtilPlus.h"

namespace admin {

using anyUtil::Any;
using K = anyUtil::Any::Kind;
using webServer::ResponseObject;

namespace {

constexpr int32_t kDefaultPage = 50;
constexpr int32_t kMaxPage = 200;

ResponseObject Fail(const resultStatus::ResultStatus& rs) { return webServer::GetInitResponseObj().SetResultStatus(rs); }

ResponseObject Ok(Any data = Any()) { return webServer::GetInitResponseObj().SetData(std::move(data)); }

// A new password: not empty, and at least password_min_length bytes.
bool AcceptablePassword(const std::string& p) {
    // The size is in bytes, so one Chinese character in UTF-8 counts as 3. The test for empty
    // still holds when the configured minimum is 0, and the cast keeps the comparison signed.
    return !p.empty() && int64_t(p.size()) >= configYaml::PasswordMinLength();
}

// A page: offset not negative, limit 0 (50) to 200.
bool Page(int64_t offset, int32_t& limit) {
    // A limit that is too large is refused, not cut down: 200 passes, 201 fails.
    if (offset < 0 || limit < 0 || limit > kMaxPage) return false;
    // limit is a reference, so the caller's own variable becomes 50 and goes on to the query.
    if (limit == 0) limit = kDefaultPage;
    return true;
}

// The login of id ends; the change that asks for it has been committed already.
void EndLogin(int64_t id, const char* why) {
    // A failure here is only logged. The callers still answer Ok, because the change itself
    // stands.
    if (!webServer::EndUserLogin(id))
        logUtilPlus::ErrorLog("%s: the login of account id %d could not be ended (the token store is out of reach)",
                              why, id);
}

// The password check of a sign-in, which returns the row signed in. outcome tells a disabled
// account from a wrong password; rows are tried in id order.
AdminResult CheckRows(const std::vector<SignInRow>& rows, const std::string& password, const char** outcome,
                      int64_t* matchedId) {
    *outcome = kWrongPassword;
    // With no row the outcome stays kWrongPassword, so the audit trail does not tell an unknown
    // account from a wrong password.
    if (rows.empty()) {
        VerifyAgainstNothing(password);
        return mysqlUtil::RecordNotFound();
    }
    // Several rows can carry the same name. If rows 3 (disabled) and 7 (enabled) both match the
    // password, matchedId goes from 3 to 7 and row 7 is returned. If only row 3 matches, the
    // result is NotFound with outcome kDisabled and matchedId 3.
    for (const SignInRow& r : rows) {
        if (!VerifyPassword(r.admin->Password, password)) continue;
        *matchedId = r.admin->ID;
        if (r.disabled) {
            *outcome = kDisabled;
            continue;  // a later row of the same name and password may still be enabled
        }
        *outcome = kSuccess;
        return r.admin;
    }
    return mysqlUtil::RecordNotFound();
}

}  // namespace

// Zero counts as "not given" for sex and phone, and only describe may be empty. The audit record
// is built with target 0, since the new id is not known before the insert.
ResponseObject AdminApi::Add(AdminRef useAdmin, std::string account, std::string name, webServer::Secret password,
                             int32_t sex, std::string birthday, int64_t phone, std::string email,
                             std::string wechatGroup, std::string describe) {
    if (account.empty() || name.empty() || !AcceptablePassword(password.text) || sex == 0 || birthday.empty() ||
        phone == 0 || email.empty() || wechatGroup.empty()) {
        return Fail(resultStatus::APIDataError);
    }
    Admin row;
    row.Account = std::move(account);
    row.Name = std::move(name);
    row.Password = HashPassword(password.text);
    // An empty digest means that hashing failed. Stopping here keeps a row without a usable
    // password out of the table.
    if (row.Password.empty()) return Fail(resultStatus::DataError);
    row.Sex = sex;
    row.Birthday = std::move(birthday);
    row.Phone = phone;
    row.Email = std::move(email);
    row.WechatGroup = std::move(wechatGroup);
    row.Describe = std::move(describe);
    // A failed insert is logged there; the caller must not take it for a new account.
    auto id = AddAudited(row, NewAudit("Add", useAdmin, 0, kSuccess));
    if (!id.Ok()) return Fail(resultStatus::DataError);
    return Ok(anyUtil::Map{{"id", Any::Signed(K::Int64, id.Value())}});
}

ResponseObject AdminApi::Get(AdminRef, int64_t adminId) {
    if (adminId == 0) return Fail(resultStatus::APIDataError);
    AdminResult found = GetAdminByID(adminId);
    // A missing account and a database failure get the same status.
    if (!found.Ok()) return Fail(resultStatus::DataError);
    const std::shared_ptr<Admin>& row = found.Value();
    return Ok(anyUtil::Map{
        {"account", row->Account},
        {"name", row->Name},
        {"sex", Any::Signed(K::Int32, row->Sex)},
        {"birthday", row->Birthday},
        {"phone", Any::Signed(K::Int64, row->Phone)},
        {"email", row->Email},
        {"wechatGroup", row->WechatGroup},
        {"describe", row->Describe},
    });
}

// Looks up the rows of the name, checks the password under the throttle, queues the audit record,
// renews an outdated digest, and only then creates and stores a token.
ResponseObject AdminApi::Login(std::string account, webServer::Secret password) {
    if (account.empty() || password.text.empty()) return Fail(resultStatus::APIDataError);
    auto rows = SignInRows(account);
    if (!rows.Ok()) return Fail(resultStatus::DataError);
    // Counted against the account the database matched, whatever spelling found it.
    std::string key = SignInKey(rows.Value().empty() ? 0 : rows.Value()[0].admin->ID, account);
    const char* outcome = kWrongPassword;
    // Stays 0 unless a row's password matched, so the record of a wrong password carries id 0 and
    // the name as typed.
    int64_t matchedId = 0;
    bool refused = false;
    // The lambda borrows this function's locals by reference and must not be kept beyond this
    // call.
    AdminResult found = DefaultLoginThrottle().Login(
        account, key, webServer::CallerIP(),
        [&] { return CheckRows(rows.Value(), password.text, &outcome, &matchedId); }, &refused);
    if (refused) outcome = kThrottled;
    // Queued before the result is tested, so failed attempts are recorded too. "success" here
    // means that the password was accepted; the token steps below can still fail.
    QueueAudit(NewAudit("Login", matchedId, account, matchedId, outcome));
    if (!found.Ok()) return Fail(resultStatus::DataError);
    const std::shared_ptr<Admin>& row = found.Value();
    // The plain password is at hand and known to be right only at this point, so the stored form
    // can be renewed here. The old form is passed along with the new one, and a failed renewal
    // does not stop the sign-in.
    if (NeedsRehash(row->Password)) {
        std::string stored = HashPassword(password.text);
        if (!stored.empty()) RewritePassword(row->ID, row->Password, stored);
    }
    std::optional<int64_t> token = NewLoginToken();
    if (!token) return Fail(resultStatus::DataError);
    webServer::TokenInfo info;
    info.Id = row->ID;
    info.Account = account;
    // Stored as a pointer to const, the type the other handlers take as useAdmin. It holds the row
    // as read at this sign-in, so later changes to the table do not show in it.
    info.UserInfo = Any(AdminRef(row));
    if (!webServer::AddLoginUserToken(*token, std::move(info))) return Fail(resultStatus::DataError);
    // Sent as a string, because a JSON number above 2^53 would lose digits in a JavaScript client.
    return Ok(anyUtil::Map{{"Token", std::to_string(*token)}});
}

ResponseObject AdminApi::Logout(AdminRef useAdmin) {
    // The login ends before the record is written, so "success" is never recorded for a logout
    // that failed.
    if (!webServer::EndUserLogin(useAdmin->ID)) return Fail(resultStatus::DataError);
    WriteAudit(NewAudit("Logout", useAdmin, useAdmin->ID, kSuccess));
    return Ok();
}

ResponseObject AdminApi::List(AdminRef, int64_t offset, int32_t limit) {
    if (!Page(offset, limit)) return Fail(resultStatus::APIDataError);
    auto page = ListAdmins(offset, limit);
    if (!page.Ok()) return Fail(resultStatus::DataError);
    return Ok(std::move(page).Value());
}

ResponseObject AdminApi::Update(AdminRef useAdmin, int64_t id, std::string name, int32_t sex, std::string birthday,
                                int64_t phone, std::string email, std::string wechatGroup, std::string describe) {
    if (id == 0 || name.empty() || sex == 0 || birthday.empty() || phone == 0 || email.empty() || wechatGroup.empty())
        return Fail(resultStatus::APIDataError);
    // Account and Password stay empty in f. They are not part of this update and must not reach
    // the row.
    Admin f;
    f.ID = id;
    f.Name = std::move(name);
    f.Sex = sex;
    f.Birthday = std::move(birthday);
    f.Phone = phone;
    f.Email = std::move(email);
    f.WechatGroup = std::move(wechatGroup);
    f.Describe = std::move(describe);
    mysqlUtil::Error err = UpdateAudited(f, NewAudit("Update", useAdmin, id, kSuccess));
    // The "success" record belongs to the change and is not kept when no row was found, so this
    // outcome is written separately. The next line then answers the error.
    if (err.IsNotFound()) WriteAudit(NewAudit("Update", useAdmin, id, kNotFound));
    if (err) return Fail(resultStatus::DataError);
    return Ok();
}

// Checks the old password against the row as it is now, under the same throttle and key as Login,
// so wrong guesses here and at sign-in count together.
ResponseObject AdminApi::ChangePassword(AdminRef useAdmin, webServer::Secret oldPassword,
                                        webServer::Secret newPassword) {
    if (oldPassword.text.empty() || !AcceptablePassword(newPassword.text)) return Fail(resultStatus::APIDataError);
    // The stored form now, not the one of the login; and the key a sign-in of this name counts under.
    AdminResult current = GetAdminByID(useAdmin->ID);
    if (!current.Ok()) return Fail(resultStatus::DataError);
    auto rows = SignInRows(useAdmin->Account);
    if (!rows.Ok()) return Fail(resultStatus::DataError);
    // Uses the first row of the name, as Login does. If accounts 3 and 7 share a name, caller 7
    // also counts under the key made from 3.
    std::string key = SignInKey(rows.Value().empty() ? useAdmin->ID : rows.Value()[0].admin->ID, useAdmin->Account);
    // The same copy serves the check below and the later condition on the update, so both speak of
    // one stored form.
    const std::string old = current.Value()->Password;
    bool refused = false;
    AdminResult checked = DefaultLoginThrottle().Login(
        useAdmin->Account, key, webServer::CallerIP(),
        [&]() -> AdminResult {
            if (VerifyPassword(old, oldPassword.text)) return current.Value();
            return mysqlUtil::RecordNotFound();
        },
        &refused);
    if (!checked.Ok()) {
        WriteAudit(NewAudit("ChangePassword", useAdmin, useAdmin->ID, refused ? kThrottled : kWrongPassword));
        return Fail(resultStatus::DataError);
    }
    std::string stored = HashPassword(newPassword.text);
    if (stored.empty()) return Fail(resultStatus::DataError);
    // Only over the form just checked: a reset in between wins.
    if (SetPasswordAudited(useAdmin->ID, stored, &old, NewAudit("ChangePassword", useAdmin, useAdmin->ID, kSuccess)))
        return Fail(resultStatus::DataError);
    return Ok();
}

ResponseObject AdminApi::ResetPassword(AdminRef useAdmin, int64_t id, webServer::Secret newPassword) {
    if (id == 0 || !AcceptablePassword(newPassword.text)) return Fail(resultStatus::APIDataError);
    std::string stored = HashPassword(newPassword.text);
    if (stored.empty()) return Fail(resultStatus::DataError);
    // nullptr stands where ChangePassword passes the old form: a reset does not depend on what was
    // stored before.
    mysqlUtil::Error err = SetPasswordAudited(id, stored, nullptr, NewAudit("ResetPassword", useAdmin, id, kSuccess));
    if (err.IsNotFound()) WriteAudit(NewAudit("ResetPassword", useAdmin, id, kNotFound));
    if (err) return Fail(resultStatus::DataError);
    // Must follow the commit. If the login ended first, the old password could open a new one
    // before the change took effect.
    EndLogin(id, "ResetPassword");
    return Ok();
}

ResponseObject AdminApi::Disable(AdminRef useAdmin, int64_t id) {
    if (id == 0) return Fail(resultStatus::APIDataError);
    // Callers cannot disable themselves. This is settled before the database is asked, but still
    // recorded.
    if (id == useAdmin->ID) {
        WriteAudit(NewAudit("Disable", useAdmin, id, kRefused));
        return Fail(resultStatus::APIDataError);
    }
    DisableRefusal refusal;
    mysqlUtil::Error err = SetDisabledAudited(id, true, NewAudit("Disable", useAdmin, id, kSuccess), &refusal);
    // Tested before err, so refusing to disable the last enabled account gives APIDataError
    // whatever err holds.
    if (refusal == DisableRefusal::LastEnabled) {
        WriteAudit(NewAudit("Disable", useAdmin, id, kRefused));
        return Fail(resultStatus::APIDataError);
    }
    if (err.IsNotFound()) WriteAudit(NewAudit("Disable", useAdmin, id, kNotFound));
    if (err) return Fail(resultStatus::DataError);
    // The disabled mark is checked at sign-in, so a login that is already open has to be ended
    // here.
    EndLogin(id, "Disable");
    return Ok();
}

// Gives back only the right to sign in; no token is created.
ResponseObject AdminApi::Enable(AdminRef useAdmin, int64_t id) {
    if (id == 0) return Fail(resultStatus::APIDataError);
    DisableRefusal refusal;
    mysqlUtil::Error err = SetDisabledAudited(id, false, NewAudit("Enable", useAdmin, id, kSuccess), &refusal);
    if (err.IsNotFound()) WriteAudit(NewAudit("Enable", useAdmin, id, kNotFound));
    if (err) return Fail(resultStatus::DataError);
    return Ok();
}

// Reading the trail adds no record to it.
ResponseObject AdminApi::Audit(AdminRef, int64_t offset, int32_t limit) {
    if (!Page(offset, limit)) return Fail(resultStatus::APIDataError);
    auto page = ReadAudit(offset, limit);
    if (!page.Ok()) return Fail(resultStatus::DataError);
    return Ok(std::move(page).Value());
}

}  // namespace admin
