#include "center/common/remark/remark.h"

#include <gtest/gtest.h>

#include "center/common/webServer/captureLog_test.h"
#include "center/common/webServer/token.h"
#include "tessel/httpUtil/httpUtil.h"

namespace {

TEST(Remark, PageBytesAndExemptions) {
    auto& cap = testlog::Capture::Get();
    EXPECT_EQ(remark::PageText(), "");
    remark::RegisterModuleRemark("M", "模块", "tavrin", "无", "2024-12-25");
    remark::RegisterMethodRemark("M", "A", "甲", "tavrin", "", "d1", {"int64:x", "string:y"}, "\n\t{\n\t}", false);
    remark::RegisterMethodRemark("M", "B", "乙", "tavrin", "bob", "d2", {}, "", true);
    cap.Take();
    remark::RegisterMethodRemark("Ghost", "C", "丙", "x", "", "d", {}, "", true);
    auto lines = cap.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "ModuleRemark:Ghost尚未注册");
    EXPECT_FALSE(webServer::IsSkipVerifyTokenPage("Ghost", "C"));
    EXPECT_TRUE(webServer::IsSkipVerifyTokenPage("M", "B"));
    EXPECT_FALSE(webServer::IsSkipVerifyTokenPage("M", "A"));

    const std::string want =
        "1、模块【Name:M  Author:tavrin  Mendor:无  Date:2024-12-25】\n"
        "  1.1、甲【Name:A  Author:tavrin  Mendor:无  Date:d1】\n"
        "  \t输入参数：\n"
        "     int64:x\n"
        "     string:y\n"
        "  \t输出参数：\n"
        "     \n\t{\n\t}\n"
        "\n"
        "  1.2、乙【Name:B  Author:tavrin  Mendor:bob  Date:d2】\n"
        "  \t输入参数：\n"
        "     无\n"
        "  \t输出参数：\n"
        "     无\n"
        "\n";
    EXPECT_EQ(remark::PageText(), want);

    httpUtil::RawRequest raw;
    std::string peer = "1.2.3.4:5";
    httpUtil::ResponseWriter w;
    remark::remarkdCallback(w, httpUtil::Request(raw, peer));
    EXPECT_EQ(w.Body(), want);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.GetHeader("Content-Type"), "");  // left to the server's default labelling
}

}  // namespace
