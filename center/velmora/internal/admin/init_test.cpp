/*
 * Runs the module's start-up once and checks what it left in the remark page and in the operation
 * registry. The first test walks the page from the top, each offset built on the one before, and
 * checks which operations skip the token. The second calls operations with arguments that must be
 * refused, and the third compares every remark with the registered signature it documents.
 */
#include "center/velmora/internal/admin/init.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "center/common/remark/remark.h"
#include "center/common/webServer/registry.h"
#include "center/common/webServer/token.h"

namespace admin {
namespace {

class AdminInit : public ::testing::Test {
protected:
    // Once before the first test, not before each: the registrations outlive a test, and all three
    // tests read the same ones.
    static void SetUpTestSuite() { Init(); }
};

TEST_F(AdminInit, RemarksListEveryOperationAndExemptOnlyLogin) {
    const std::string page = remark::PageText();
    const std::string addOut = OutParamText({{"id '类型:int'", "管理员id"}});
    const std::string loginOut = OutParamText({{"Token '类型:string'", "登录令牌"}});
    // Sizes are in UTF-8 bytes, three for each Chinese character here. The Login text is 7 longer:
    // 3 for Token against id, 3 for string against int, and 1 for 登录令牌 (12) against 管理员id (11).
    EXPECT_EQ(addOut.size(), 238u);
    EXPECT_EQ(loginOut.size(), 245u);
    EXPECT_EQ(addOut,
              "\n\t{\n\t\t\"Code '类型:int'\": \"响应结果的状态值\",\n"
              "\t\t\"Message '类型:string'\": \"响应结果的状态值所对应的描述信息\",\n"
              "\t\t\"Data '类型:interface{}'\": \"响应结果的数据\"\n"
              "\t\t{\n\t\t\t\"id '类型:int'\": \"管理员id\",\n\t\t}\n\t}");

    const std::string want =
        "1、管理员接口【Name:AdminApi  Author:tavrin  Mendor:无  Date:2024-12-25】\n"
        "  1.1、添加管理员用户【Name:Add  Author:tavrin  Mendor:无  Date:2024-12-25 15:55:00】\n"
        "  \t输入参数：\n"
        "     string 账号,string:管理员名称,string:管理员密码,string:管理员性别,string:管理员生日,int64:管理员手机号,"
        "string:管理员邮箱,string:管理员微信群,string:管理员备注\n"
        "  \t输出参数：\n"
        "     " + addOut + "\n\n"
        "  1.2、获取管理员用户【Name:Get  Author:tavrin  Mendor:无  Date:2024-12-25 15:55:00】\n"
        "  \t输入参数：\n"
        "     int64:管理员id\n"
        "  \t输出参数：\n";
    // Must hold before going on, since the offsets below are counted from the end of this text. It
    // also requires AdminApi to be the first module on the page.
    ASSERT_EQ(page.substr(0, want.size()), want);
    // Skips the five spaces of indent, so that the 592 bytes below are the output text alone, up
    // to the first blank line.
    size_t getOut = want.size() + 5;
    size_t getEnd = page.find("\n\n", getOut);
    EXPECT_EQ(getEnd - getOut, 592u);
    const std::string login =
        "  1.3、管理员登录【Name:Login  Author:tavrin  Mendor:无  Date:2024-12-26 15:55:00】\n"
        "  \t输入参数：\n"
        "     string:账号,string:密码\n"
        "  \t输出参数：\n"
        "     " + loginOut + "\n\n";
    EXPECT_EQ(page.substr(getEnd + 2, login.size()), login);
    // The operations of daily account work follow, in this order.
    size_t at = getEnd + 2 + login.size();
    // The eight names take the numbers 1.4 to 1.11. Each search starts where the last heading
    // ended, so an operation out of order is not found.
    int n = 4;
    for (const char* name : {"Logout", "List", "Update", "ChangePassword", "ResetPassword", "Disable", "Enable", "Audit"}) {
        std::string head = "  1." + std::to_string(n++) + "、";
        size_t line = page.find(head, at);
        ASSERT_NE(line, std::string::npos) << name;
        size_t end = page.find('\n', line);
        // The two spaces close the name, so a longer name with the same beginning does not match.
        EXPECT_NE(page.substr(line, end - line).find(std::string("【Name:") + name + "  "), std::string::npos) << name;
        at = end;
    }
    // A sign-out needs nothing but the login: its input is "无".
    EXPECT_NE(page.find("Name:Logout  Author:tavrin  Mendor:无  Date:2026-12-18 09:00:00】\n  \t输入参数：\n     无\n"),
              std::string::npos);

    EXPECT_TRUE(webServer::IsSkipVerifyTokenPage("AdminApi", "Login"));
    EXPECT_FALSE(webServer::IsSkipVerifyTokenPage("AdminApi", "Add"));
    EXPECT_FALSE(webServer::IsSkipVerifyTokenPage("AdminApi", "Get"));
    for (const char* name : {"Logout", "List", "Update", "ChangePassword", "ResetPassword", "Disable", "Enable", "Audit"})
        EXPECT_FALSE(webServer::IsSkipVerifyTokenPage("AdminApi", name)) << name;
}

// Add gets nine values, as many as a caller sends, and is still one short: its declaration also
// has the signed-in user's record in front, which a direct call does not add.
TEST_F(AdminInit, OperationsAreRegisteredWithTheirDeclaredParameters) {
    using anyUtil::Any;
    // One parameter short of each declaration: the registry answers ParamNotMatch (-5).
    EXPECT_EQ(webServer::CallFunction({"AdminApi", "Add", {Any("a"), Any("n"), Any("p"), Any(1.0), Any("b"),
                                                            Any(1.0), Any("e"), Any("w"), Any("d")}}).Code, -5);
    EXPECT_EQ(webServer::CallFunction({"AdminApi", "Get", {}}).Code, -5);
    EXPECT_EQ(webServer::CallFunction({"AdminApi", "Login", {Any("a")}}).Code, -5);
    // An operation nobody registered has its own code, distinct from the one for wrong parameters.
    EXPECT_EQ(webServer::CallFunction({"AdminApi", "Delete", {}}).Code, -16);
    // Refused before any database work: required inputs.
    EXPECT_EQ(webServer::CallFunction({"AdminApi", "Login", {Any(""), Any("pw")}}).Code, -9);
}

TEST_F(AdminInit, EachRemarkListsTheParametersACallerSendsAndPasswordsAreSecret) {
    size_t methods = 0;
    for (const remark::ModuleRemark& module : remark::Modules()) {
        for (const remark::MethodRemark* m : module.MethodRemarkSlice) {
            const webServer::ApiMethod* api = webServer::FindMethod(module.Name, m->Name);
            ASSERT_NE(api, nullptr) << m->Name;
            ++methods;
            // The signed-in user's record is put in front by the server, not sent.
            size_t sent = 0;
            for (const webServer::Type& t : api->inTypes) sent += t.kind != webServer::Type::Kind::Record;
            size_t listed = 0;
            // One string holds several parameters, so each counts 1 plus its commas:
            // "int64:管理员id,string:新密码" gives 2, and an empty list gives 0.
            for (const std::string& p : m->InParam) listed += 1 + size_t(std::count(p.begin(), p.end(), ','));
            EXPECT_EQ(listed, sent) << m->Name;
        }
    }
    // Without this the loop would pass on an empty remark list.
    EXPECT_GT(methods, 0u);
    // The position of each password, wherever the parameter stands in the signature.
    EXPECT_EQ(webServer::FindMethod("AdminApi", "Add")->secretParams, std::vector<size_t>{3});
    // Positions count from 0 over the whole signature. Login has no user record in front, so the
    // account is 0 and the password 1.
    EXPECT_EQ(webServer::FindMethod("AdminApi", "Login")->secretParams, std::vector<size_t>{1});
    // Here the record is 0, so the old password is 1 and the new one 2.
    EXPECT_EQ(webServer::FindMethod("AdminApi", "ChangePassword")->secretParams, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(webServer::FindMethod("AdminApi", "ResetPassword")->secretParams, std::vector<size_t>{2});
}

}  // namespace
}  // namespace admin
