#include "center/velmora/internal/admin/init.h"

#include <chrono>
#include <memory>

#include "center/common/connection/connection.h"
#include "center/common/remark/remark.h"
#include "center/common/webServer/registry.h"
#include "center/velmora/internal/admin/adminApi.h"
#include "center/velmora/internal/admin/loginToken.h"

namespace admin {

std::string OutParamText(std::initializer_list<std::pair<const char*, const char*>> entries) {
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
    connection::RegisterDBModel(std::make_shared<const Admin>());
    // A caller of the API must not wait for ever on a database that stopped answering.
    if (mysqlUtil::DB* db = connection::AdminDB()) db->DefaultReadTimeout(std::chrono::seconds(30));

    auto api = std::make_shared<AdminApi>();
    webServer::RegisterFunction(webServer::ApiObject{"AdminApi", {
        webServer::Method("Add", &AdminApi::Add, api),
        webServer::Method("Get", &AdminApi::Get, api),
        webServer::Method("Login", &AdminApi::Login, api),
    }});

    remark::RegisterModuleRemark("AdminApi", "管理员接口", "tavrin", "无", "2024-12-25");
    remark::RegisterMethodRemark(
        "AdminApi", "Add", "添加管理员用户", "tavrin", "", "2024-12-25 15:55:00",
        {"string 账号,string:管理员名称,string:管理员密码,string:管理员性别,string:管理员生日,int64:管理员手机号,"
         "string:管理员邮箱,string:管理员微信群,string:管理员备注"},
        OutParamText({{"id '类型:int'", "管理员id"}}), false);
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
    remark::RegisterMethodRemark("AdminApi", "Login", "管理员登录", "tavrin", "", "2024-12-26 15:55:00",
                                 {"string:账号,string:密码"}, OutParamText({{"Token '类型:string'", "登录令牌"}}), true);
}

}  // namespace admin
