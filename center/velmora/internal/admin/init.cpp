/*
 * Brings the admin module up in one pass. Login tokens and password settings come first, and a bad
 * one ends start-up before anything below is registered. Then come the table models, the table
 * upgrade and the operations of one shared AdminApi object, and last the remarks that document
 * those operations. Each operation thus stands in two places, and its name and parameters must
 * agree in both.
 */
#include "center/velmora/internal/admin/init.h"

#include <chrono>
#include <memory>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "center/common/remark/remark.h"
#include "center/common/webServer/registry.h"
#include "center/velmora/internal/admin/accounts.h"
#include "center/velmora/internal/admin/adminApi.h"
#include "center/velmora/internal/admin/audit.h"
#include "center/velmora/internal/admin/loginToken.h"
#include "center/velmora/internal/admin/password.h"
#include "tessel/stdLogUtil/stdLogUtil.h"

namespace admin {

// Puts one line per pair between the inner braces, after the fixed Code, Message and Data lines.
// With no pairs the inner braces stay, with nothing between them.
std::string OutParamText(std::initializer_list<std::pair<const char*, const char*>> entries) {
    // The newline goes in front of each line, so the text opens with one, ends without one and
    // holds no blank line; the page test finds its end by that.
    auto line = [](int tabs, const std::string& text) { return "\n" + std::string(size_t(tabs), '\t') + text; };
    auto entry = [](const char* key, const char* value) { return std::string("\"") + key + "\": \"" + value + "\""; };
    std::string s = line(1, "{");
    s += line(2, entry("Code '类型:int'", "响应结果的状态值") + ",");
    s += line(2, entry("Message '类型:string'", "响应结果的状态值所对应的描述信息") + ",");
    s += line(2, entry("Data '类型:interface{}'", "响应结果的数据"));
    s += line(2, "{");
    for (const auto& [key, value] : entries) s += line(3, entry(key, value) + ",");
    s += line(2, "}");
    s += line(1, "}");
    return s;
}

void Init() {
    InitLoginTokens();
    std::string err;
    // err is set only on failure: an unknown mode, libsodium not starting, or no memory for
    // argon2id. Success also leaves the hashing pool in place.
    if (!InitPasswords(configYaml::PasswordHash(), &err)) stdLogUtil::Fatal(err);
    // A minimum of 4096 still passes; 4097 stops start-up here.
    if (configYaml::PasswordMinLength() > 4096)
        stdLogUtil::Fatal("password_min_length: " + std::to_string(configYaml::PasswordMinLength()) +
                          " is more than 4096 bytes; no password could be set");
    connection::RegisterDBModel(std::make_shared<const Admin>());
    connection::RegisterDBModel(std::make_shared<const AdminAudit>());
    connection::RegisterTableUpgrade(UpgradeAdminTable);
    // A caller of the API must not wait for ever on a database that stopped answering.
    if (mysqlUtil::DB* db = connection::AdminDB()) db->DefaultReadTimeout(std::chrono::seconds(30));

    auto api = std::make_shared<AdminApi>();
    webServer::RegisterFunction(webServer::ApiObject{"AdminApi", {
        webServer::Method("Add", &AdminApi::Add, api),
        webServer::Method("Get", &AdminApi::Get, api),
        webServer::Method("Login", &AdminApi::Login, api),
        webServer::Method("Logout", &AdminApi::Logout, api),
        webServer::Method("List", &AdminApi::List, api),
        webServer::Method("Update", &AdminApi::Update, api),
        webServer::Method("ChangePassword", &AdminApi::ChangePassword, api),
        webServer::Method("ResetPassword", &AdminApi::ResetPassword, api),
        webServer::Method("Disable", &AdminApi::Disable, api),
        webServer::Method("Enable", &AdminApi::Enable, api),
        webServer::Method("Audit", &AdminApi::Audit, api),
    }});

    remark::RegisterModuleRemark("AdminApi", "管理员接口", "tavrin", "无", "2024-12-25");
    // Plain commas separate the parameters inside the one string, nine here, and a test compares
    // that count with what a caller has to send. The last argument, false, keeps the token check.
    remark::RegisterMethodRemark(
        "AdminApi", "Add", "添加管理员用户", "tavrin", "", "2024-12-25 15:55:00",
        {"string 账号,string:管理员名称,string:管理员密码,string:管理员性别,string:管理员生日,int64:管理员手机号,"
         "string:管理员邮箱,string:管理员微信群,string:管理员备注"},
        OutParamText({{"id '类型:int'", "管理员id"}}), false);
    // The List remark points to these eight keys and the page test pins the length of this text,
    // so a new key has to be carried to both.
    remark::RegisterMethodRemark(
        "AdminApi", "Get", "获取管理员用户", "tavrin", "", "2024-12-25 15:55:00", {"int64:管理员id"},
        OutParamText({
            {"account '类型:string'", "管理员账号"},
            {"name '类型:string'", "管理员名称"},
            {"sex '类型:int32'", "管理员性别"},
            {"birthday '类型:string'", "管理员生日"},
            {"phone '类型:int64'", "管理员手机号"},
            {"email '类型:string'", "管理员邮箱"},
            {"wechatGroup '类型:string'", "管理员微信群"},
            {"describe '类型:string'", "管理员备注"},
        }),
        false);
    // A caller has no token before signing in, hence true here and false in the other remarks.
    remark::RegisterMethodRemark("AdminApi", "Login", "管理员登录", "tavrin", "", "2024-12-26 15:55:00",
                                 {"string:账号,string:密码"}, OutParamText({{"Token '类型:string'", "登录令牌"}}), true);

    const char* date = "2026-12-18 09:00:00";
    const auto none = OutParamText({});
    // The argument describes the total and, after a semicolon, the fields of one item, because the
    // text for Items is fixed.
    auto page = [](const char* what) {
        return OutParamText({
            {"Total '类型:int64'", what},
            {"Items '类型:[]object'", "本页记录"},
        });
    };
    remark::RegisterMethodRemark("AdminApi", "Logout", "退出登录", "tavrin", "", date, {}, none, false);
    // The comma inside the brackets is full-width and does not separate parameters: this string
    // counts as two, not three.
    remark::RegisterMethodRemark("AdminApi", "List", "管理员列表(按id顺序)", "tavrin", "", date,
                                 {"int64:跳过条数,int32:每页条数(0为50，最多200)"},
                                 page("管理员总数；Items每项为Get的八个键加id与disabled"), false);
    remark::RegisterMethodRemark(
        "AdminApi", "Update", "修改管理员资料(账号与密码除外)", "tavrin", "", date,
        {"int64:管理员id,string:管理员名称,int32:管理员性别,string:管理员生日,int64:管理员手机号,string:管理员邮箱,"
         "string:管理员微信群,string:管理员备注"},
        none, false);
    // The signed-in user's record is not listed, because the server supplies it; the caller sends
    // just the two passwords.
    remark::RegisterMethodRemark("AdminApi", "ChangePassword", "修改自己的密码(保持登录)", "tavrin", "", date,
                                 {"string:旧密码,string:新密码"}, none, false);
    remark::RegisterMethodRemark("AdminApi", "ResetPassword", "重置管理员密码(其登录随即失效)", "tavrin", "", date,
                                 {"int64:管理员id,string:新密码"}, none, false);
    remark::RegisterMethodRemark("AdminApi", "Disable", "停用管理员(其登录随即失效)", "tavrin", "", date,
                                 {"int64:管理员id"}, none, false);
    remark::RegisterMethodRemark("AdminApi", "Enable", "启用管理员", "tavrin", "", date, {"int64:管理员id"}, none, false);
    remark::RegisterMethodRemark(
        "AdminApi", "Audit", "审计记录(最新的在前)", "tavrin", "", date,
        {"int64:跳过条数,int32:每页条数(0为50，最多200)"},
        page("记录总数；Items每项含id,at(UTC毫秒),actorId,actorAccount,operation,targetId,address,outcome"), false);
}

}  // namespace admin
