/*
 * Pins down the check's threshold, its listing and its error text, up to the form posted to the
 * monitor centre. The tests raise the task count with held scopes, fill the tables where needed,
 * and look at the returned error, the captured log or the request a fake server received. Tables
 * and log sink are shared by the whole process, so the fixture empties them before each test.
 */
#include "framework/goroutineMgr/taskCount.h"

#include <gtest/gtest.h>

#include <deque>

#include "framework/monitorNewMgr/captureLog_test.h"
#include "framework/monitorNewMgr/monitor.h"
#include "tessel/taskUtil/taskUtil.h"
#include "tessel/webUtil/fakeHttpServer_test.h"

namespace goroutineMgr {
namespace {

// Holds the process's task count at a chosen value for as long as it lives.
class TaskCountAt {
public:
    // Adds scopes only up to n: with 3 tasks already running and n = 50 it holds 47. Tasks beyond
    // n cannot be taken away, so that case fails the expectation.
    explicit TaskCountAt(int64_t n) {
        while (taskUtil::Count() < n) scopes_.emplace_back("test");
        EXPECT_EQ(taskUtil::Count(), n) << "more tasks already running than the test needs";
    }

private:
    // A deque grows at its end without moving its elements, so the scopes need not be movable.
    std::deque<taskUtil::TaskScope> scopes_;
};

class TaskCountTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearTables();
        // The first call to Sink also registers it, so it has to come before the check logs
        // anything.
        captureLog::Sink().Clear();
    }
    void TearDown() override { clearTables(); }
};

TEST_F(TaskCountTest, QuietUpToFiftyTasksThenListsAndPasses) {
    {
        TaskCountAt tasks(50);
        EXPECT_FALSE(monitor());
        EXPECT_TRUE(captureLog::Sink().Lines().empty());
    }
    {
        // 51 is the first count over the limit. With no expected entries there is nothing to
        // compare, so the listing is logged but no error comes back.
        TaskCountAt tasks(51);
        EXPECT_FALSE(monitor());
        auto lines = captureLog::Sink().Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, logUtil::LogType::Debug);
        EXPECT_EQ(lines[0].text, "Goroutine Info:(NumGoroutine,51)");
    }
}

TEST_F(TaskCountTest, ListingSortsNamesAfterTheCount) {
    // Inserted writer first; the map's order puts consumer ahead in the output.
    setTaskCount("writer", 4);
    setTaskCount("consumer", 2);
    TaskCountAt tasks(57);
    EXPECT_EQ(toString(), "Goroutine Info:(NumGoroutine,57)(consumer,2)(writer,4)");
}

TEST_F(TaskCountTest, MismatchIsTheCheckErrorAfterTheListing) {
    struct Case { const char* name; int64_t expected; int64_t current; bool hasCurrent; const char* want; };
    const Case cases[] = {
        {"consumer", 3, 2, true, "consumer需要3个goroutine，现在有2个"},
        {"writer", 1, 0, false, "writer需要1个goroutine，现在有0个"},  // no current entry counts as 0
    };
    TaskCountAt tasks(60);
    for (const auto& c : cases) {
        // The check returns at its first mismatch, so a consumer row left from the previous case
        // would hide the writer one.
        clearTables();
        captureLog::Sink().Clear();
        setExpectedTaskCount(c.name, c.expected);
        if (c.hasCurrent) setTaskCount(c.name, c.current);
        auto err = monitor();
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err.Text(), c.want);
        auto lines = captureLog::Sink().Lines();
        ASSERT_EQ(lines.size(), 1u);
        // Only the start is compared, because a case with a current entry has (consumer,2) after
        // it.
        EXPECT_EQ(lines[0].text.rfind("Goroutine Info:(NumGoroutine,60)", 0), 0u) << lines[0].text;
    }
    // Equal counts pass even at 60 tasks: the total only decides whether names are compared at
    // all.
    clearTables();
    setExpectedTaskCount("consumer", 2);
    setTaskCount("consumer", 2);
    EXPECT_FALSE(monitor());
}

TEST_F(TaskCountTest, MismatchIsReportedAsAFailedCheck) {
    setExpectedTaskCount("consumer", 3);
    TaskCountAt tasks(60);
    webUtil::testing::FakeHttpServer center(
        [](const webUtil::testing::Request&) { return webUtil::testing::Response{200, "{}"}; });
    auto m = std::make_shared<monitorNewMgr::Monitor>(center.Url("/monitor"), std::chrono::seconds(10));
    // The first three values must not be empty, or the report step returns before posting.
    m->SetParam({"g", "p", "s", "", ""});
    m->RegisterMonitorFunc(monitor);
    // Runs one pass on this thread, so the ten-second interval is not waited for.
    m->RunPass();
    auto reqs = center.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Code -99 and the error text behind the failure prefix, as the form carries them.
    EXPECT_EQ(reqs[0].body.rfind("MonitorModel=%7B%22Code%22%3A-99%2C", 0), 0u) << reqs[0].body;
    // Percent-encoded UTF-8 of the failure prefix and the check's message: 3 expected, and 0
    // current because no count was set for consumer.
    const std::string content = "%E7%9B%91%E6%8E%A7%E6%96%B9%E6%B3%95%E5%AE%9E%E9%99%85%E8%B0%83%E7%94%A8%E9%94%99%E8%AF%AF%3A"
                                "consumer%E9%9C%80%E8%A6%813%E4%B8%AAgoroutine%EF%BC%8C%E7%8E%B0%E5%9C%A8%E6%9C%890%E4%B8%AA";
    EXPECT_NE(reqs[0].body.find("%22Content%22%3A%22" + content + "%22"), std::string::npos) << reqs[0].body;
}

}  // namespace
}  // namespace goroutineMgr
