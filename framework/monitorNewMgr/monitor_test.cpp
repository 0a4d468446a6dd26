/*
 * Drives Monitor against a fake monitor center and a captured log. Most tests call RunPass
 * directly, so a pass has finished before its requests and log lines are examined; the last one
 * starts the real loop and has to wait for its task. The helpers undo the form encoding and
 * recompute the signature independently of the code under test. The log sink is shared by the
 * tests, so it is cleared before each one and again for each table case.
 */
#include "framework/monitorNewMgr/monitor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "framework/monitorNewMgr/captureLog_test.h"
#include "tessel/taskUtil/taskUtil.h"
#include "tessel/webUtil/fakeHttpServer_test.h"

namespace monitorNewMgr {
namespace {

using webUtil::testing::FakeHttpServer;
using webUtil::testing::Request;
using webUtil::testing::Response;
using namespace std::chrono_literals;

// Compared as a whole, so a change to the logged text must be repeated here.
const char kWarning[] = "monitorNewMgr没有初始化参数,请调用SetParam进行初始化";

// Computes the digest with OpenSSL directly, so a fault in the project's own MD5 helper cannot
// hide itself. Bytes are zero-padded: 0x0a becomes "0A".
std::string md5Upper(const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    // Two digits and the terminating NUL.
    char hex[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", d[i]);
        out += hex;
    }
    return out;
}

// Decodes one application/x-www-form-urlencoded component.
std::string formUnescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // "a%26b+c" becomes "a&b c". A '%' without two characters after it is copied as it stands.
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) {
            // std::stoi throws when the first character is no hex digit, which fails the test.
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += s[i];
    }
    return out;
}

// The JSON text a report carried, after checking the form around it.
std::string modelJson(const Request& req) {
    EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.body.rfind("MonitorModel=", 0), 0u) << req.body;
    // A raw '&' from a failure text would start a second form field and cut the JSON short.
    EXPECT_EQ(req.body.find('&'), std::string::npos) << "one field only, its value fully escaped";
    return formUnescape(req.body.substr(std::string("MonitorModel=").size()));
}

// Keeps the order in which the lines were captured.
std::vector<std::string> logged(logUtil::LogType level) {
    std::vector<std::string> out;
    for (const auto& l : captureLog::Sink().Lines())
        if (l.level == level) out.push_back(l.text);
    return out;
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override { captureLog::Sink().Clear(); }
};

TEST_F(MonitorTest, PassReportsEveryCheckSignedInRegistrationOrder) {
    FakeHttpServer center([](const Request&) { return Response{200, R"({"ResultStatus":""})"}; });
    auto m = std::make_shared<Monitor>(center.Url("/monitor"), 10s);
    // The fields are positional: group, project, secret, address, name. The empty name shows that
    // a missing server name does not stop reports.
    m->SetParam({"g1", "p1", "s3cret", "10.0.0.1", ""});
    m->RegisterMonitorFunc([] { return Error(); });
    m->RegisterMonitorFunc([] { return Error::Refused("a&b=c <x> \"q\""); });
    // The two clock readings bracket the pass, so the timestamp can be checked without knowing the
    // exact second.
    const int64_t before = int64_t(std::time(nullptr));
    m->RunPass();
    const int64_t after = int64_t(std::time(nullptr));

    auto reqs = center.Requests();
    // Fatal on purpose, because the code below indexes both requests.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/monitor");
    struct Want { int code; std::string content; };
    // A failed check's text arrives behind a fixed prefix; a passed one sends empty content.
    const Want want[] = {{0, ""}, {-99, "监控方法实际调用错误:a&b=c <x> \"q\""}};
    for (size_t i = 0; i < 2; ++i) {
        const std::string json = modelJson(reqs[i]);
        rapidjson::Document doc;
        doc.Parse(json.c_str());
        ASSERT_FALSE(doc.HasParseError()) << json;
        // Keys in field order; the record spells ServerIp and never carries the secret.
        std::vector<std::string> keys;
        for (const auto& mem : doc.GetObject()) keys.push_back(mem.name.GetString());
        EXPECT_EQ(keys, (std::vector<std::string>{"Code", "GroupId", "ProjectId", "ServerIp", "ServerName", "Content",
                                                  "Timestamp", "Sign"}));
        // Searches the whole text, so the secret would be found inside a value as well as under a
        // key of its own.
        EXPECT_EQ(json.find("s3cret"), std::string::npos);
        EXPECT_EQ(doc["Code"].GetInt(), want[i].code);
        EXPECT_STREQ(doc["GroupId"].GetString(), "g1");
        EXPECT_STREQ(doc["ProjectId"].GetString(), "p1");
        EXPECT_STREQ(doc["ServerIp"].GetString(), "10.0.0.1");
        EXPECT_STREQ(doc["ServerName"].GetString(), "");
        EXPECT_EQ(doc["Content"].GetString(), want[i].content);
        const int64_t ts = doc["Timestamp"].GetInt64();
        EXPECT_GE(ts, before);
        EXPECT_LE(ts, after);
        // The signature covers the raw values, the key spelled ServerIP.
        const std::string signText = "Code=" + std::to_string(want[i].code) +
                                     "&GroupId=g1&ProjectId=p1&ServerIP=10.0.0.1&ServerName=&Content=" +
                                     want[i].content + "&Timestamp=" + std::to_string(ts) + "&GroupSecret=s3cret";
        EXPECT_EQ(doc["Sign"].GetString(), md5Upper(signText));
    }
    // HTML-safe escapes on the wire.
    const std::string failing = modelJson(reqs[1]);
    EXPECT_NE(failing.find(R"(a\u0026b=c \u003cx\u003e \"q\")"), std::string::npos) << failing;
    EXPECT_TRUE(captureLog::Sink().Lines().empty());
}

TEST_F(MonitorTest, MissingParametersWarnOnceAndSendNothing) {
    FakeHttpServer center([](const Request&) { return Response{200, "{}"}; });
    // In turn: nothing set, secret missing, group missing, project missing. The second shows that
    // address and name do not make up for a missing secret.
    const Params incomplete[] = {{}, {"g", "p", "", "ip", "name"}, {"", "p", "s", "", ""}, {"g", "", "s", "", ""}};
    for (const auto& p : incomplete) {
        captureLog::Sink().Clear();
        // A fresh Monitor for each case, since the flag that silences repeated warnings lives in
        // the object.
        auto m = std::make_shared<Monitor>(center.Url("/monitor"), 10s);
        m->SetParam(p);
        m->RegisterMonitorFunc([] { return Error(); });
        m->RegisterMonitorFunc([] { return Error::Refused("x"); });
        // Two checks over three passes make six outcomes, yet one warning is expected.
        for (int pass = 0; pass < 3; ++pass) m->RunPass();
        auto lines = captureLog::Sink().Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, logUtil::LogType::Warn);
        EXPECT_EQ(lines[0].text, kWarning);
    }
    // Counts connections, so even one opened without a request would fail the test.
    EXPECT_EQ(center.Connections(), 0);
}

TEST_F(MonitorTest, EveryReplyIsJudged) {
    int deadPort;
    {
        FakeHttpServer probe(nullptr);
        deadPort = probe.Port();
    }
    // Status 0 stands for an unreachable center: the case uses the dead port and its body is
    // ignored.
    struct Case { int status; std::string body; std::string wantPrefix; };  // empty wantPrefix: nothing logged
    const Case cases[] = {
        {200, R"({"ResultStatus":"","Data":"x","Other":1})", ""},
        {200, "null", ""},
        {200, R"({"resultstatus":"签名错误"})", "上传信息返回错误,ResultStatus 签名错误"},
        {503, "busy", "MonitorReport:503 is wrong"},
        {200, "", "json.Unmarshal(reportResponseObj),  result:  err："},
        {200, "[1]", "json.Unmarshal(reportResponseObj),  result:[1]  err："},
        {200, R"({"ResultStatus":5})", "json.Unmarshal(reportResponseObj),  result:{\"ResultStatus\":5}  err："},
        {200, std::string(1000000, '['), "json.Unmarshal(reportResponseObj),  result:[[["},  // no stack overflow
        {0, "", "MonitorModel:，错误信息为：Post \"http://127.0.0.1:" + std::to_string(deadPort)},
    };
    for (const auto& c : cases) {
        captureLog::Sink().Clear();
        FakeHttpServer center([&](const Request&) { return Response{c.status, c.body}; });
        auto url = c.status ? center.Url("/monitor") : "http://127.0.0.1:" + std::to_string(deadPort) + "/monitor";
        auto m = std::make_shared<Monitor>(url, 10s);
        m->SetParam({"g", "p", "s", "", ""});
        m->RegisterMonitorFunc([] { return Error(); });
        m->RunPass();
        auto errors = logged(logUtil::LogType::Error);
        if (c.wantPrefix.empty()) {
            EXPECT_TRUE(errors.empty()) << c.body << ": " << (errors.empty() ? "" : errors[0]);
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.body;
            // Just the start is compared, because the rest holds error details from the decoder or
            // the network.
            EXPECT_EQ(errors[0].rfind(c.wantPrefix, 0), 0u) << errors[0];
        }
        // With equal counts, no line was logged at another level.
        EXPECT_EQ(captureLog::Sink().Lines().size(), errors.size());
    }
}

TEST_F(MonitorTest, FaultInACheckEndsTheLoopAfterOneReport) {
    // Other tasks may already be running, so the end of the loop is seen as a return to this
    // count.
    const int64_t tasksBefore = taskUtil::Count();
    // SetParam is left out, so outcomes end at the warning and the address is not contacted.
    auto m = std::make_shared<Monitor>("http://127.0.0.1:1/monitor", 20ms);
    // Atomic because the loop's task increments it while the test thread polls it.
    std::atomic<int> calls{0};
    m->RegisterMonitorFunc([&] {
        if (++calls == 3) throw std::runtime_error("check broke");
        return Error();
    });
    m->StartLoop();
    // Waits at most 500 times 10 ms, about five seconds, so a loop that never starts fails the
    // test instead of hanging it.
    for (int i = 0; i < 500 && calls < 3; ++i) std::this_thread::sleep_for(10ms);
    // The loop's task ends once the fault is logged.
    for (int i = 0; i < 500 && taskUtil::Count() != tasksBefore; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(taskUtil::Count(), tasksBefore);
    std::this_thread::sleep_for(100ms);  // five more intervals: no further pass may run
    EXPECT_EQ(calls, 3);

    auto errors = logged(logUtil::LogType::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("通过recover捕捉到的未处理异常：check broke", 0), 0u) << errors[0];
    // The first two passes reach the reporting step but warn once between them; the third throws
    // before it has an outcome.
    EXPECT_EQ(logged(logUtil::LogType::Warn), std::vector<std::string>{kWarning});
    // The list lock was released on the way out.
    m->RegisterMonitorFunc([] { return Error(); });
}

}  // namespace
}  // namespace monitorNewMgr
