/*
 * Pins the text that promUtil renders for a scrape, mostly by comparing it with exact literals.
 * The early tests call the append and name-check helpers directly. The rendering tests fill a
 * Registry of their own and compare the whole Render() result, so family order, label order and
 * escapes all count. The last two run real threads and read the live process, so they check totals
 * and bounds instead.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <thread>

#include "tessel/promUtil/exposition.h"
#include "tessel/promUtil/metrics.h"
#include "tessel/promUtil/process.h"

namespace {

using namespace promUtil;

TEST(PromExposition, LabelValuesAndHelpAreEscaped) {
    struct Case {
        // Expected outputs for in. They differ only in the quote row: a label value is itself
        // enclosed in double quotes, while help text runs to the end of its line.
        std::string in, label, help;
    } cases[] = {
            {"plain", "plain", "plain"},
            {R"(a\b)", R"(a\\b)", R"(a\\b)"},
            {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},  // quotes stay in help
            {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
            {"\\n literal", R"(\\n literal)", R"(\\n literal)"},
            {"ünïcödé ✓", "ünïcödé ✓", "ünïcödé ✓"},
    };
    for (const auto& c : cases) {
        std::string label, help;
        AppendLabelValue(label, c.in);
        AppendHelp(help, c.in);
        EXPECT_EQ(label, c.label) << c.in;
        EXPECT_EQ(help, c.help) << c.in;
    }
    // The same escaping through Sample. A raw newline in the value would end the sample line
    // early.
    Writer w;
    w.Sample("m", {{"path", "/a\"b\\c\n"}}, uint64_t(1));
    EXPECT_EQ(w.Text(), "m{path=\"/a\\\"b\\\\c\\n\"} 1\n");
}

TEST(PromExposition, NumbersReadBackExactly) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
            {0, "0"},          {1, "1"},           {-2.5, "-2.5"},
            {0.0005, "0.0005"}, {0.1, "0.1"},       {1e21, "1e+21"},
            {1.5e-7, "1.5e-07"}, {std::numeric_limits<double>::infinity(), "+Inf"},
            {-std::numeric_limits<double>::infinity(), "-Inf"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    // Comparing text rather than numbers lets the NaN row share the loop, since NaN never equals
    // itself.
    for (const auto& c : cases) {
        std::string s;
        AppendValue(s, c.v);
        EXPECT_EQ(s, c.text);
    }
    // 2^64 - 1 has no exact double; formatting it through one would round it up and end in 616
    // instead of 615.
    std::string big;
    AppendValue(big, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(big, "18446744073709551615");
}

TEST(PromExposition, NamesAreChecked) {
    EXPECT_TRUE(ValidMetricName("a_b:c1"));
    EXPECT_FALSE(ValidMetricName("1abc"));
    EXPECT_FALSE(ValidMetricName("a-b"));
    EXPECT_FALSE(ValidMetricName(""));
    EXPECT_TRUE(ValidLabelName("le_x"));
    // A colon is accepted in a metric name, as in a_b:c1 above, but not in a label name.
    EXPECT_FALSE(ValidLabelName("a:b"));
    EXPECT_FALSE(ValidLabelName("__reserved"));

    Registry r;
    r.AddCounter("ok_total", "x");
    EXPECT_THROW(r.AddCounter("ok_total", "again"), std::invalid_argument);
    EXPECT_THROW(r.AddGauge("bad-name", "x"), std::invalid_argument);
    EXPECT_THROW(r.AddCounterFamily("c_total", "x", {"a:b"}), std::invalid_argument);
    // A histogram writes le on its own bucket lines, so a family label of that name would appear
    // there twice.
    EXPECT_THROW(r.AddHistogramFamily("h", "x", {"le"}, {1}), std::invalid_argument);
    EXPECT_THROW(r.AddHistogram("h2", "x", {2, 1}), std::invalid_argument);
}

// A histogram's buckets are cumulative, an observation on a bound falls into that bound's
// bucket, +Inf holds everything and equals _count.
TEST(PromExposition, HistogramRendersCumulativeBucketsSumAndCount) {
    Registry r;
    Histogram& h = r.AddHistogram("job_seconds", "Job time.", {0.5, 1, 2.5});
    // Traced through the bounds: 0.25 and 0.5 give 2, 0.75 and 1.0 raise it to 4, 2.0 to 5, and
    // 3.0 and 10.0 reach only +Inf, 7. Every value is an exact binary fraction, so the sum prints
    // as exactly 17.5.
    for (double v : {0.25, 0.5, 0.75, 1.0, 2.0, 3.0, 10.0}) h.Observe(v);
    auto& fam = r.AddHistogramFamily("op_seconds", "By op.", {"op"}, {1});
    fam.Get({"a"}).Observe(0.5);
    fam.Get({"a"}).Observe(2);
    // Get alone creates the child: it must render with zeros before anything is observed.
    fam.Get({"b\"q"});
    EXPECT_EQ(r.Render(),
              "# HELP job_seconds Job time.\n"
              "# TYPE job_seconds histogram\n"
              "job_seconds_bucket{le=\"0.5\"} 2\n"
              "job_seconds_bucket{le=\"1\"} 4\n"
              "job_seconds_bucket{le=\"2.5\"} 5\n"
              "job_seconds_bucket{le=\"+Inf\"} 7\n"
              "job_seconds_sum 17.5\n"
              "job_seconds_count 7\n"
              "# HELP op_seconds By op.\n"
              "# TYPE op_seconds histogram\n"
              "op_seconds_bucket{op=\"a\",le=\"1\"} 1\n"
              "op_seconds_bucket{op=\"a\",le=\"+Inf\"} 2\n"
              "op_seconds_sum{op=\"a\"} 2.5\n"
              "op_seconds_count{op=\"a\"} 2\n"
              "op_seconds_bucket{op=\"b\\\"q\",le=\"1\"} 0\n"
              "op_seconds_bucket{op=\"b\\\"q\",le=\"+Inf\"} 0\n"
              "op_seconds_sum{op=\"b\\\"q\"} 0\n"
              "op_seconds_count{op=\"b\\\"q\"} 0\n");
}

TEST(PromExposition, CountersGaugesAndCollectorsRenderInOrder) {
    Registry r;
    r.AddCounter("hits_total", "Hits,\nall of them.").Inc(3);
    auto& codes = r.AddCounterFamily("req_total", "Requests.", {"module", "code"});
    codes.Get({"Admin", "0"}).Inc();
    // Sorted as text, -20 would come before 0; the expected page keeps the order in which the
    // children were created.
    codes.Get({"Admin", "-20"}).Inc(2);
    // Equal label values must yield the same child, or increments would be split between objects.
    EXPECT_EQ(&codes.Get({"Admin", "0"}), &codes.Get({"Admin", "0"}));
    EXPECT_THROW(codes.Get({"only one"}), std::invalid_argument);
    Gauge& g = r.AddGauge("busy", "Busy.");
    g.Add(2);
    g.Add(-1);
    // A collector opens its own family before its samples, and its output is expected at its place
    // in registration order.
    r.AddCollector([](Writer& w) {
        w.Family("pool_open", "Open.", Type::Gauge);
        w.Sample("pool_open", {{"db", "admin"}}, 4.0);
    });
    EXPECT_EQ(r.Render(),
              "# HELP hits_total Hits,\\nall of them.\n"
              "# TYPE hits_total counter\n"
              "hits_total 3\n"
              "# HELP req_total Requests.\n"
              "# TYPE req_total counter\n"
              "req_total{module=\"Admin\",code=\"0\"} 1\n"
              "req_total{module=\"Admin\",code=\"-20\"} 2\n"
              "# HELP busy Busy.\n"
              "# TYPE busy gauge\n"
              "busy 1\n"
              "# HELP pool_open Open.\n"
              "# TYPE pool_open gauge\n"
              "pool_open{db=\"admin\"} 4\n");
}

// Increments from many threads land on different shards; a scrape sums them all.
TEST(PromExposition, ConcurrentUpdatesAreAllCounted) {
    Counter c;
    Histogram h({0.5});
    constexpr int kThreads = 12, kEach = 20000;  // more threads than shards: shards are shared
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                c.Inc();
                // Six odd threads observe 1.0, above the only bound, and six even ones 0.25, so
                // the first bucket must hold 6 * 20000 = 120000 of the 240000.
                h.Observe(t % 2 ? 1.0 : 0.25);
            }
        });
    // Joining first means no update is still in flight, so the totals can be compared exactly.
    for (auto& t : ts) t.join();
    EXPECT_EQ(c.Value(), uint64_t(kThreads) * kEach);
    auto s = h.Read();
    EXPECT_EQ(s.count, uint64_t(kThreads) * kEach);
    EXPECT_EQ(s.cumulative[0], uint64_t(kThreads / 2) * kEach);
    // Each odd and even pair adds 1.0 + 0.25 per round, 150000 in all.
    EXPECT_DOUBLE_EQ(s.sum, kThreads / 2 * kEach * 1.25);
}

TEST(PromExposition, ProcessMetricsDescribeThisProcess) {
    Writer w;
    WriteProcessMetrics(w);
    const std::string& t = w.Text();
    auto value = [&](const std::string& name) {
        std::smatch m;
        // The leading newline keeps the name from matching inside its HELP and TYPE lines. A
        // family that was left out yields -1, which fails the checks below.
        std::regex re("\n" + name + " ([^\n]+)\n");
        if (!std::regex_search(t, m, re)) return -1.0;
        return std::stod(m[1]);
    };
    EXPECT_GE(value("process_cpu_seconds_total"), 0);
    EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
    EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
    // Standard input, output and error; the descriptor opened to list the directory is already
    // subtracted.
    EXPECT_GE(value("process_open_fds"), 3);
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(value("process_max_fds"), double(rl.rlim_cur));
    double start = value("process_start_time_seconds");
    double now = double(std::time(nullptr));
    EXPECT_GT(start, now - 3600);
    // Both clocks can be cut to whole seconds: a start at 1000.5 read when time() still says 1000
    // needs the extra second.
    EXPECT_LE(start, now + 1);
    EXPECT_NE(t.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

}  // namespace
