#include "tessel/webUtil/post.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tessel/webUtil/fakeHttpServer_test.h"

namespace webUtil {
namespace {

using testing::FakeHttpServer;
using testing::Request;
using testing::Response;
using Clock = std::chrono::steady_clock;

TEST(EncodeForm, SortsNamesAndEscapesLikeAForm) {
    struct Case { FormData data; std::string want; };
    const Case cases[] = {
        {{{"b", "x y"}, {"a", "1&2"}}, "a=1%262&b=x+y"},
        {{}, ""},
        {{{"k", "-_.~AZaz09"}}, "k=-_.~AZaz09"},
        {{{"k", "é=/+%\n"}}, "k=%C3%A9%3D%2F%2B%25%0A"},
        {{{"a b", "{\"x\":1}"}}, "a+b=%7B%22x%22%3A1%7D"},
        {{{"B", "1"}, {"a", "2"}, {"_", "3"}}, "B=1&_=3&a=2"},  // byte order: upper, '_', lower
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeForm(c.data), c.want);
}

TEST(CanonicalHeaderKey, UpperAfterHyphenLowerElsewhere) {
    EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
    EXPECT_EQ(CanonicalHeaderKey("X-MY-header"), "X-My-Header");
    EXPECT_EQ(CanonicalHeaderKey("token"), "Token");
    EXPECT_EQ(CanonicalHeaderKey("a--b"), "A--B");
    EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");  // not a token: left alone, refused when sent
}

TEST(PostMapData, SendsTheEncodedFormWithTheCallersHeadersOnly) {
    FakeHttpServer server([](const Request&) { return Response{200, "ok"}; });
    Header header{{"content-type", "application/x-www-form-urlencoded"}, {"x-trace-ID", "7"}};
    auto r = PostMapData(server.Url("/monitor"), {{"b", "x y"}, {"a", "1&2"}}, &header);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_EQ(r.result, "ok");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/monitor");
    EXPECT_EQ(reqs[0].body, "a=1%262&b=x+y");
    EXPECT_EQ(reqs[0].Header("Content-Length"), "13");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[0].Header("X-Trace-Id"), "7");
    EXPECT_FALSE(reqs[0].HasHeaderNamed("content-type"));
    EXPECT_EQ(reqs[0].Header("Connection"), "close");
}

TEST(PostByteData2, EmptyBodyAndNoContentTypeUnlessAsked) {
    FakeHttpServer server([](const Request&) { return Response{200, ""}; });
    auto r = PostMapData(server.Url(), {});
    ASSERT_FALSE(r.err) << r.err.Text();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
    for (const char* name : {"Content-Type", "Expect", "Accept"}) EXPECT_FALSE(reqs[0].HasHeaderNamed(name)) << name;
}

TEST(PostByteData2, NonOkStatusIsNoErrorAndCarriesTheBody) {
    FakeHttpServer server([](const Request&) { return Response{500, "broken"}; });
    auto r = PostByteData2(server.Url(), "x");
    EXPECT_EQ(r.statusCode, 500);
    EXPECT_EQ(r.result, "broken");
    EXPECT_FALSE(r.err);
}

TEST(PostByteData2, EveryPostHasItsOwnConnectionThatItAsksToClose) {
    FakeHttpServer server([](const Request&) { return Response{200, "ok"}; });
    auto transport = GetTimeoutTransport(NewTransport(), 5);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(PostByteData2(server.Url(), "x", nullptr, transport).statusCode, 200);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_NE(reqs[0].connection, reqs[1].connection);
    for (const auto& q : reqs) EXPECT_EQ(q.Header("Connection"), "close");
}

TEST(PostByteData2, GoesStraightToTheServerWhateverTheProxyVariablesSay) {
    FakeHttpServer server([](const Request&) { return Response{200, "direct"}; });
    int deadPort;
    {
        FakeHttpServer probe(nullptr);
        deadPort = probe.Port();
    }
    const std::string proxy = "http://127.0.0.1:" + std::to_string(deadPort);
    const char* vars[] = {"http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"};
    for (const char* v : vars) setenv(v, proxy.c_str(), 1);
    auto r = PostByteData2(server.Url(), "x");
    for (const char* v : vars) unsetenv(v);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_EQ(r.result, "direct");
}

TEST(PostByteData2, SilentServerTimesOutWithinTheLimit) {
    FakeHttpServer server([](const Request&) { Response r; r.hang = true; return r; });
    auto start = Clock::now();
    auto r = PostByteData2(server.Url(), "x", nullptr, GetTimeoutTransport(NewTransport(), 1));
    auto took = Clock::now() - start;
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_EQ(r.result, "");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.IsFault()) << r.err.Text();
    EXPECT_NE(r.err.Text().find("timed out"), std::string::npos) << r.err.Text();
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    server.Release();
}

TEST(PostByteData2, FailedBodyReadKeepsStatusAndPartialBody) {
    struct Case { const char* name; bool hang; };
    for (const Case c : {Case{"closed mid-body", false}, Case{"deadline mid-body", true}}) {
        FakeHttpServer server([&](const Request&) {
            Response r{200, "part"};
            r.missingBytes = 10;
            r.hang = c.hang;
            return r;
        });
        auto r = PostByteData2(server.Url(), "x", nullptr, GetTimeoutTransport(NewTransport(), 1));
        EXPECT_EQ(r.statusCode, 200) << c.name;
        EXPECT_EQ(r.result, "part") << c.name;
        EXPECT_TRUE(r.err) << c.name;
        server.Release();
    }
}

TEST(PostByteData2, FailuresBeforeAReplyGiveStatusZero) {
    // A port that was just free: nothing listens there.
    int port;
    {
        FakeHttpServer probe(nullptr);
        port = probe.Port();
    }
    using errorUtil::ErrorKind;
    // A request that cannot be built is invalid; one that cannot be sent is unreachable.
    struct Case { std::string url; Header header; const char* errPart; ErrorKind kind; };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(port) + "/", {}, "Post \"http://127.0.0.1:", ErrorKind::Unreachable},
        {"http://127.0.0.1:" + std::to_string(port) + "/", {}, "connect: connection refused", ErrorKind::Unreachable},
        {"::not a url", {}, "parse", ErrorKind::Invalid},
        {"ftp://127.0.0.1/x", {}, "unsupported protocol scheme", ErrorKind::Invalid},
        {"http://u:secret@127.0.0.1:" + std::to_string(port) + "/", {}, "u:***@", ErrorKind::Unreachable},
        {"http://127.0.0.1:" + std::to_string(port) + "/", {{"bad name", "v"}}, "invalid header field name",
         ErrorKind::Invalid},
        {"http://127.0.0.1:" + std::to_string(port) + "/", {{"X-A", "v\r\nInjected: 1"}}, "invalid header field value",
         ErrorKind::Invalid},
    };
    for (const auto& c : cases) {
        auto r = PostByteData2(c.url, "x", &c.header, GetTimeoutTransport(NewTransport(), 2));
        EXPECT_EQ(r.statusCode, 0) << c.url;
        EXPECT_EQ(r.result, "") << c.url;
        ASSERT_TRUE(r.err) << c.url;
        EXPECT_NE(r.err.Text().find(c.errPart), std::string::npos) << r.err.Text();
        EXPECT_EQ(r.err.Text().find("secret"), std::string::npos) << r.err.Text();
        EXPECT_EQ(r.err.Kind(), c.kind) << r.err.Text();
    }
}

TEST(PostByteData2, RefusesBadHeadersBeforeConnecting) {
    FakeHttpServer server([](const Request&) { return Response{200, "ok"}; });
    Header header{{"X-A", "v\nInjected: 1"}};
    auto r = PostByteData2(server.Url(), "x", &header);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(server.Connections(), 0);
}

TEST(GetFormHeader, HoldsOnlyTheFormContentType) {
    EXPECT_EQ(GetFormHeader(), (Header{{"Content-Type", "application/x-www-form-urlencoded"}}));
}

}  // namespace
}  // namespace webUtil
