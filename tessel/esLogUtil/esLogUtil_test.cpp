/*
 * Runs the log indexer end to end against an in-process fake HTTP server, and exercises the
 * bounded queue and the failure reporter on their own. The server tests attach an indexer, log
 * through the public functions, wait for a number of requests and then turn the received bulk
 * bodies back into records with allDocs and parseBulk. The logging functions take no handle, so
 * the attached indexer is shared by the whole process; the fixture stops it after each of its
 * tests.
 */
#include "tessel/esLogUtil/esLogUtil.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "tessel/esLogUtil/bulkBody.h"
#include "tessel/esLogUtil/failureReporter.h"
#include "tessel/esLogUtil/logChan.h"
#include "tessel/webUtil/curlLib.h"
#include "tessel/webUtil/fakeHttpServer_test.h"

namespace esLogUtil {
namespace {

using webUtil::testing::FakeHttpServer;
using webUtil::testing::Request;
using webUtil::testing::Response;
using namespace std::chrono_literals;

struct Doc {
    std::string index, logType, message, innerId, crTime;
};

// Splits a _bulk body into its action/document pairs; fails the test on a malformed line.
std::vector<Doc> parseBulk(const std::string& body) {
    std::vector<Doc> docs;
    std::vector<std::string> lines;
    size_t start = 0;
    // After the loop start is one past the last line end, so the check below holds only when
    // nothing follows it. An empty body passes too and gives no records.
    for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(body.substr(start, nl - start));
    EXPECT_EQ(start, body.size()) << "body must end with a line end";
    // Each record is one action line followed by one document line, so an odd count means half a
    // pair.
    EXPECT_EQ(lines.size() % 2, 0u);
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        rapidjson::Document action, doc;
        action.Parse(lines[i].c_str());
        doc.Parse(lines[i + 1].c_str());
        if (action.HasParseError() || doc.HasParseError()) {
            ADD_FAILURE() << "bad line pair: " << lines[i] << " / " << lines[i + 1];
            // The pair is skipped after the failure is noted, because the member lookups below
            // need parsed objects.
            continue;
        }
        docs.push_back({action["index"]["_index"].GetString(), doc["LogType"].GetString(), doc["Message"].GetString(),
                        doc["InnerId"].GetString(), doc["CrTime"].GetString()});
    }
    return docs;
}

// Joins the records of the received requests in the order Requests() gives them. The target and
// content type are checked on the way, so each test that reads its records through here also
// checks the form of its requests.
std::vector<Doc> allDocs(const FakeHttpServer& server) {
    std::vector<Doc> out;
    for (const auto& req : server.Requests()) {
        EXPECT_EQ(req.target, "/_bulk");
        EXPECT_EQ(req.Header("Content-Type"), "application/x-ndjson");
        for (auto& d : parseBulk(req.body)) out.push_back(std::move(d));
    }
    return out;
}

// Bulk replies can carry failures of single items under status 200, so a full success also needs
// errors to be false.
Response bulkOk(const Request&) { return Response{200, R"({"took":1,"errors":false,"items":[]})"}; }

class EsLogUtilTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT has left the test early, so an indexer is not carried over to the
    // next test. Tests that stop it themselves get a second stop here.
    void TearDown() override { StopIndexer(5s); }
};

TEST_F(EsLogUtilTest, WithoutAnIndexerEveryRecordIsDropped) {
    EXPECT_FALSE(Start("", ""));
    // Only a separator and blanks: no URL is left after splitting.
    EXPECT_FALSE(Start(" , ", "x"));
    EXPECT_FALSE(Start("127.0.0.1:9200", "x"));  // not a URL: ignored, with a message
    // A full BoundedQueue makes its producer wait, and here nobody would drain it. That the loop
    // ends at all is therefore part of the check.
    for (int i = 0; i < 3000; ++i) esLogUtil::NormalLog("line", logUtil::LogType::Error);  // more than the queue holds
    EXPECT_EQ(QueueLength(), 0u);
}

TEST_F(EsLogUtilTest, IndexerSendsEveryLineAsNdjsonWithItsLevelName) {
    FakeHttpServer es(bulkOk);
    IndexerSettings s;
    s.urls = {es.Url("")};
    s.indexPrefix = "idx";
    s.flushInterval = 100ms;
    ASSERT_TRUE(AttachIndexer(s));
    const auto before = std::chrono::system_clock::now();
    struct Case { int level; const char* name; const char* msg; };
    // The last text has a percent sign, quotes, angle brackets and a line end. A raw line end in
    // the document would split its line and upset the pairing in parseBulk.
    const Case cases[] = {{0, "Info", "i"}, {1, "Warn", "w"}, {2, "Debug", "d"}, {3, "Error", "x"},
                          {4, "Fatal", "f"}, {7, "LogTypeDefault", "100%d \"q\" <b>\n"}};
    for (const auto& c : cases) esLogUtil::NormalLog(c.msg, logUtil::LogType(c.level));
    // The counterpart to the "100%d" case: text given with arguments is formatted, so this one
    // arrives as "x=5".
    NormalLogArgs("x=%d", logUtil::LogType::Error, {5});
    ASSERT_TRUE(es.WaitForRequests(1, 5s));
    // The first request need not hold all seven lines, so the records are read only after the
    // stop.
    StopIndexer(5s);

    auto docs = allDocs(es);
    ASSERT_EQ(docs.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(docs[i].logType, cases[i].name);
        EXPECT_EQ(docs[i].message, cases[i].msg);  // pre-formatted text is not formatted again
        EXPECT_EQ(docs[i].innerId, "");
        EXPECT_EQ(docs[i].index, IndexName("idx", before));
    }
    EXPECT_EQ(docs.back().message, "x=5");
    // Only the length, 29 characters, is compared. It takes milliseconds and a numeric offset to
    // reach it; the same time ending in Z would have 24.
    EXPECT_EQ(docs[0].crTime.size(), std::string("2024-05-01T12:00:00.123+08:00").size()) << docs[0].crTime;
}

TEST_F(EsLogUtilTest, BatchesBySizeAndFlushesTheRestAfterTheInterval) {
    FakeHttpServer es(bulkOk);
    IndexerSettings s;
    s.urls = {es.Url("")};
    s.indexPrefix = "idx";
    // Seven lines at three per batch make requests of 3, 3 and 1. The interval has to outlast the
    // logging loop, or a batch would leave before it is full.
    s.batchSize = 3;
    s.flushInterval = 300ms;
    ASSERT_TRUE(AttachIndexer(s));
    for (int i = 0; i < 7; ++i) esLogUtil::NormalLog(std::to_string(i), logUtil::LogType::Info);
    ASSERT_TRUE(es.WaitForRequests(3, 5s));  // the last one only after the interval, without a stop
    auto reqs = es.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(parseBulk(reqs[0].body).size(), 3u);
    EXPECT_EQ(parseBulk(reqs[1].body).size(), 3u);
    EXPECT_EQ(parseBulk(reqs[2].body).size(), 1u);
    // The joined digits show that no line was lost, repeated or moved across batches.
    std::string order;
    for (const auto& d : allDocs(es)) order += d.message;
    EXPECT_EQ(order, "0123456");
}

TEST_F(EsLogUtilTest, ConfiguredUrlsAreTriedInTurnWithTheServiceDefaultIndex) {
    // The probe server is gone at the end of the block, which leaves a port number that nobody is
    // expected to listen on.
    int deadPort;
    {
        FakeHttpServer probe(nullptr);
        deadPort = probe.Port();
    }
    FakeHttpServer failing([](const Request&) { return Response{503, "busy"}; });
    FakeHttpServer es(bulkOk);
    Init("velmora");
    // Blanks around an entry, an empty entry and a trailing slash must all be accepted. The slash
    // must not double either, as allDocs expects the target to be exactly "/_bulk".
    const std::string urls = " http://127.0.0.1:" + std::to_string(deadPort) + " , " + failing.Url("/") + ",," +
                             es.Url("/");
    ASSERT_TRUE(Start(urls, ""));
    const auto now = std::chrono::system_clock::now();
    esLogUtil::NormalLog("hello", logUtil::LogType::Warn);
    ASSERT_TRUE(es.WaitForRequests(1, 5s));
    // One request shows that the 503 answer moved the sender on to the next URL instead of making
    // it ask this one again.
    EXPECT_EQ(failing.Requests().size(), 1u);
    auto docs = allDocs(es);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].message, "hello");
    // Start got an empty index prefix, so the name given to Init supplies it: "velmora" becomes
    // "velmora-log".
    EXPECT_EQ(docs[0].index, IndexName("velmora-log", now));
}

TEST_F(EsLogUtilTest, ExitShipsTheLinesStillQueued) {
    FakeHttpServer es(bulkOk);
    // The child inherits the loaded HTTP client: loading it (slow under the sanitizers) is not
    // what the two seconds of the exit flush are for.
    auto curl = webUtil::LoadCurl();
    ASSERT_TRUE(curl.Ok()) << curl.Err().Text();
    ASSERT_NE(curl.Value(), nullptr);
    // The fake server keeps running in the parent, which is where the child's request arrives.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exits long before the one-second flush would send the line.
        if (!Start(es.Url("/"), "idx")) _exit(2);
        esLogUtil::NormalLog("last words", logUtil::LogType::Fatal);
        // std::exit runs the exit handlers and static destructors, which gives the queued line its
        // chance; _exit would skip them. It does not destroy locals, so the child's copy of es is
        // not torn down.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto docs = allDocs(es);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].message, "last words");
}

TEST_F(EsLogUtilTest, DeadEndpointDoesNotHoldUpLogging) {
    // The endpoint takes the request and never answers, for as long as the test runs.
    FakeHttpServer es([](const Request&) { Response r; r.hang = true; return r; });
    IndexerSettings s;
    s.urls = {es.Url("")};
    s.indexPrefix = "idx";
    s.flushInterval = 50ms;
    // Longer than the 30 seconds allowed for logging below, so the post cannot time out and free
    // the indexer meanwhile.
    s.postTimeoutSeconds = 60;
    ASSERT_TRUE(AttachIndexer(s));
    esLogUtil::NormalLog("first", logUtil::LogType::Info);
    ASSERT_TRUE(es.WaitForRequests(1, 5s));  // the post task is now stuck on this request

    // Far more lines than logChan and the pending batches hold together.
    auto logging = std::async(std::launch::async, [] {
        // Since Push waits on a full queue, this loop can end only if the queue is still drained
        // while the post is stuck.
        for (int i = 0; i < 20 * int(kLogChanCapacity); ++i) esLogUtil::NormalLog("line", logUtil::LogType::Info);
    });
    ASSERT_EQ(logging.wait_for(30s), std::future_status::ready) << "logging blocked behind the dead endpoint";
    // Still one request: no second post was begun beside the hanging one.
    EXPECT_EQ(es.Requests().size(), 1u);
    EXPECT_EQ(es.OpenConnections(), 1) << "the post was still hanging while every line was logged";
    es.Release();
}

TEST(BoundedQueue, FullQueueHoldsProducersUntilTakenAndCloseReleasesThem) {
    BoundedQueue<EsLog> q(2);
    EXPECT_TRUE(q.Push({"Info", "a", "", {}}));
    EXPECT_TRUE(q.Push({"Info", "b", "", {}}));
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        q.Push({"Info", "c", "", {}});
        pushed = true;
    });
    // Gives the producer time to reach its wait. A slow thread cannot break the check below, as
    // pushed is false then too.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(pushed);
    std::vector<EsLog> out;
    // Two values are queued and one is wanted, so this returns without waiting; the freed slot
    // lets "c" in.
    EXPECT_TRUE(q.PopUntil(out, 1, BoundedQueue<EsLog>::Clock::now()));
    producer.join();
    EXPECT_TRUE(pushed);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Message, "a");

    // The queue holds "b" and "c" and is full again, so "d" waits until Close refuses it. Should
    // the thread get to Push only after Close, the result is false as well.
    std::thread blocked([&] { EXPECT_FALSE(q.Push({"Info", "d", "", {}})); });
    std::this_thread::sleep_for(50ms);
    q.Close();
    blocked.join();
    out.clear();
    // What was queued still drains; then the queue reports its end.
    EXPECT_TRUE(q.PopUntil(out, 1, BoundedQueue<EsLog>::Clock::now()));
    // This call returns false and still delivers "c", because the result is taken after the values
    // are. A consumer must handle what is in out before it acts on false.
    EXPECT_FALSE(q.PopUntil(out, 10, BoundedQueue<EsLog>::Clock::now()));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].Message + out[1].Message, "bc");
}

TEST(FailureReporter, PrintsAtMostOncePerPeriodWithASummary) {
    std::vector<std::string> lines;
    FailureReporter r(60s, [&](const std::string& l) { lines.push_back(l); });
    // The times are passed in, so a minute of failures is tested without waiting.
    const auto t0 = FailureReporter::Clock::now();
    r.Failure("bulk indexing failed: down", 500, t0);
    r.Failure("bulk indexing failed: down", 500, t0 + 10s);
    r.Failure("bulk indexing failed: down", 20, t0 + 59s);
    // Exactly one period after the first line is no longer within it, so this prints. The two
    // failures held back add up to 500 + 20 = 520 records. The next one, a second later, is held
    // back again.
    r.Failure("bulk indexing failed: up?", 7, t0 + 60s);
    r.Failure("bulk indexing failed: x", 1, t0 + 61s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "esLogUtil: bulk indexing failed: down; 500 log records dropped");
    EXPECT_EQ(lines[1],
              "esLogUtil: bulk indexing failed: up?; 7 log records dropped "
              "(and 2 more failures, 520 records dropped, since the last report)");
}

}  // namespace
}  // namespace esLogUtil
