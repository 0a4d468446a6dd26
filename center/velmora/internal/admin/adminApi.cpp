#include "center/velmora/internal/admin/adminApi.h"

#include "center/common/resultStatus/resultStatus.h"
#include "center/common/webServer/token.h"
#include "center/velmora/internal/admin/adminLogic.h"
#include "center/velmora/internal/admin/loginToken.h"
#include "center/velmora/internal/admin/throttle.h"

namespace admin {

using anyUtil::Any;
using K = anyUtil::Any::Kind;

webServer::ResponseObject AdminApi::Add(std::shared_ptr<const Admin>, std::string account, std::string name,
                                        webServer::Secret password, int32_t sex, std::string birthday, int64_t phone,
                                        std::string email, std::string wechatGroup, std::string describe) {
    webServer::ResponseObject responseObj = webServer::GetInitResponseObj();
    if (account.empty() || name.empty() || password.text.empty() || sex == 0 || birthday.empty() || phone == 0 ||
        email.empty() || wechatGroup.empty()) {
        return responseObj.SetResultStatus(resultStatus::APIDataError);
    }
    Admin row;
    row.Account = std::move(account);
    row.Name = std::move(name);
    row.Password = PasswordDigest(password.text);
    row.Sex = sex;
    row.Birthday = std::move(birthday);
    row.Phone = phone;
    row.Email = std::move(email);
    row.WechatGroup = std::move(wechatGroup);
    row.Describe = std::move(describe);
    // A failed insert is logged there; the caller must not take it for a new account.
    auto id = AddAdmin(row);
    if (!id.Ok()) return responseObj.SetResultStatus(resultStatus::DataError);
    return responseObj.SetData(anyUtil::Map{{"id", Any::Signed(K::Int64, id.Value())}});
}

webServer::ResponseObject AdminApi::Get(std::shared_ptr<const Admin>, int64_t adminId) {
    webServer::ResponseObject responseObj = webServer::GetInitResponseObj();
    if (adminId == 0) return responseObj.SetResultStatus(resultStatus::APIDataError);
    AdminResult found = GetAdminByID(adminId);
    if (!found.Ok()) return responseObj.SetResultStatus(resultStatus::DataError);
    const std::shared_ptr<Admin>& row = found.Value();
    return responseObj.SetData(anyUtil::Map{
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

webServer::ResponseObject AdminApi::Login(std::string account, webServer::Secret password) {
    webServer::ResponseObject responseObj = webServer::GetInitResponseObj();
    if (account.empty() || password.text.empty()) return responseObj.SetResultStatus(resultStatus::APIDataError);
    AdminResult found = ThrottledLogin(account, PasswordDigest(password.text));
    if (!found.Ok()) return responseObj.SetResultStatus(resultStatus::DataError);
    const std::shared_ptr<Admin>& row = found.Value();
    std::optional<int64_t> token = NewLoginToken();
    if (!token) return responseObj.SetResultStatus(resultStatus::DataError);
    webServer::TokenInfo info;
    info.Id = row->ID;
    info.Account = account;
    info.UserInfo = Any(std::shared_ptr<const Admin>(row));
    if (!webServer::AddLoginUserToken(*token, std::move(info))) return responseObj.SetResultStatus(resultStatus::DataError);
    return responseObj.SetData(anyUtil::Map{{"Token", std::to_string(*token)}});
}

}  // namespace admin
