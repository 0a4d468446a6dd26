/*
 * Pins the reply envelope at three levels: the result statuses, the JSON text of a ResponseObject,
 * and what responseResult puts into a ResponseWriter. The JSON tests compare whole strings, so a
 * change in field order or escaping fails them. The failure test also reads the process-wide log
 * capture, which it has to empty before it acts.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "center/common/webServer/captureLog_test.h"
#include "center/common/webServer/responseObject.h"
#include "tessel/httpUtil/httpUtil.h"

namespace {

using namespace webServer;
namespace rs = resultStatus;

// Uses EXPECT because ASSERT cannot stand in a function that returns a value; after a marshalling
// error the comparison in the caller still runs.
std::string Json(const ResponseObject& o) {
    std::string out;
    EXPECT_EQ(MarshalResponse(o, out).Text(), "");
    return out;
}

// Each status's code and message on the wire are pinned by the end-to-end failure table.
TEST(ResultStatus, OnlySuccessIsASuccessAndTheTextForm) {
    for (const rs::ResultStatus& s : {rs::ParamInValid, rs::ParamNotMatch, rs::OnlySupportPOST, rs::APIDataError,
                                      rs::IPForbid, rs::NotSpecificMethod, rs::NotLogin, rs::DataError})
        EXPECT_FALSE(s.IsSuccess()) << s.Message();
    EXPECT_TRUE(rs::Success.IsSuccess());
    EXPECT_EQ(rs::IPForbid.String(), "Code:-11,Message:IPForbid");
}

TEST(Envelope, WireForm) {
    ResponseObject o = GetInitResponseObj();
    EXPECT_TRUE(o.IsSuccess());
    EXPECT_EQ(Json(o), R"({"Code":0,"Status":0,"Message":"","Value":null})");
    // The keys go in as b, a and must come out as a, b, with the less-than sign escaped.
    o.SetData(anyUtil::Map{{"b", 1}, {"a", "x<y"}}).SetResultStatus(rs::NotLogin);
    EXPECT_FALSE(o.IsSuccess());
    EXPECT_EQ(Json(o), R"({"Code":-20,"Status":0,"Message":"NotLogin","Value":{"a":"x\u003cy","b":1}})");
    EXPECT_EQ(Json(GetInitResponseObj().SetResultStatus(rs::NotSpecificMethod)),
              R"({"Code":-16,"Status":0,"Message":"NotSpecificMethod","Value":null})");
    EXPECT_EQ(Json(GetInitResponseObj().SetData(anyUtil::Map{{"id", int64_t(7)}})),
              R"({"Code":0,"Status":0,"Message":"","Value":{"id":7}})");
}

TEST(Envelope, SetCodeStatus) {
    struct Case { int64_t code; int32_t status; int64_t want; };
    // Status is copied into Code only while Code is 0: 0 and 5 give 5, but -9 and 5 stay -9.
    for (const Case& c : {Case{0, 5, 5}, Case{-9, 5, -9}, Case{0, 0, 0}, Case{0, -3, -3}}) {
        ResponseObject o;
        o.Code = c.code;
        o.Status = c.status;
        o.SetCodeStatus();
        EXPECT_EQ(o.Code, c.want);
    }
}

TEST(ResponseResult, WritesJsonWithByteLength) {
    httpUtil::ResponseWriter w;
    ResponseObject o = GetInitResponseObj();
    o.Message = "管理员";
    responseResult(w, o);
    std::string want = R"({"Code":0,"Status":0,"Message":"管理员","Value":null})";
    EXPECT_EQ(w.Body(), want);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.GetHeader("Content-Length"), std::to_string(want.size()));
    // The ASCII part is 47 bytes and the three characters add 9, so a length counted in characters
    // would give 50 and not 56.
    EXPECT_EQ(want.size(), 47u + 9u);  // three bytes per Chinese character
}

TEST(ResponseResult, UnserialisableWritesNothingAndLogs) {
    auto& cap = testlog::Capture::Get();
    // Drops lines left by earlier tests, which would upset the count of one below.
    cap.Take();
    httpUtil::ResponseWriter w;
    // NaN has no JSON form, so marshalling fails after the status and data have been set.
    responseResult(w, GetInitResponseObj().SetResultStatus(rs::DataError).SetData(anyUtil::List{std::nan("")}));
    EXPECT_FALSE(w.Written());
    EXPECT_TRUE(w.Body().empty());
    auto lines = cap.Take();
    // ASSERT ends the test here, before lines[0] is read from an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "error");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(lines[0].text.rfind("序列化输出结果&{-31 0 DataError ", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find("出错"), std::string::npos);
}

}  // namespace
