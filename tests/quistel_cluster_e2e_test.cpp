// quistel on the three-node RabbitMQ cluster of scripts/services.sh with quorum queues: a node
// lost in the middle of a backlog, and a standby on exclusive consumers. They need the cluster
// (CLUSTER_AMQP_URLS from `scripts/services.sh cluster env`); tests/cluster_services_test.sh
// starts it and runs them, and they are skipped elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "center/common/rabbitmq/uri.h"
#include "tests/quistelSupport/drain.h"
#include "tests/quistelSupport/quistelSupport.h"

namespace {

using namespace quistelSupport;
using namespace std::chrono_literals;
using support::WaitUntil;

const std::string kDb = "velmora_e2e_quistel_cluster";

class QuistelCluster : public ::testing::Test {
protected:
    void SetUp() override {
        const char* urls = std::getenv("CLUSTER_AMQP_URLS");
        if (!urls || !*urls) GTEST_SKIP() << "no cluster: tests/cluster_services_test.sh (RABBIT_CLUSTER_TEST=1) runs these";
        urls_ = urls;
        for (auto uri : rabbitmq::SplitURIs(urls_)) nodes_.emplace_back(uri);
        ASSERT_EQ(nodes_.size(), 3u) << urls_;
        Rows("CREATE DATABASE IF NOT EXISTS " + kDb);
        prefix_ = UniquePrefix("e2e_cluster_");
    }
    // The node of the cluster (1-3) whose AMQP port a log line names after text, 0 if none.
    int NodeIn(const std::string& log, const std::string& text) const {
        std::smatch m;
        if (!std::regex_search(log, m, std::regex(text + R"(amqp://guest:\*\*\*@127\.0\.0\.1:(\d+)/)"))) return 0;
        for (size_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].find(":" + m[1].str() + "/") != std::string::npos) return int(i) + 1;
        return 0;
    }
    static int Services(const std::string& args) {
        return std::system((std::string(SERVICES_SH) + " " + args + " >/dev/null 2>&1").c_str());
    }

    std::string urls_, prefix_;
    std::vector<std::string> nodes_;
};

TEST_F(QuistelCluster, StoppingTheNodeInUseLosesNoStatement) {
    const std::string queue = prefix_ + ":1";
    const int kStatements = 3000;
    Drain drain(kDb, kStatements, 5);
    {
        Amqp amqp(nodes_[2]);
        ASSERT_EQ(amqp.Declare(queue, true, "quorum"), std::nullopt);
        drain.Publish(amqp, {queue});
        ASSERT_TRUE(WaitUntil([&] { auto c = amqp.Inspect(queue); return c && c->messages == uint32_t(kStatements); }, 30s));
    }
    Quistel q(BrokerConfig(urls_, prefix_, "[1]", kDb, "  mq_queue_type: quorum\n"));
    ASSERT_TRUE(WaitUntil([&] { return drain.Count() >= 500; }, 60s)) << q.LogText();
    const int first = NodeIn(q.LogText(), "Connected to RabbitMQ: ");
    ASSERT_NE(first, 0) << q.LogText();
    struct NodeBack {
        int n;
        ~NodeBack() { Services("cluster start-node " + std::to_string(n)); }
    } back{first};
    ASSERT_EQ(Services("cluster stop-node " + std::to_string(first)), 0);
    EXPECT_LT(drain.Count(), kStatements) << "the backlog was gone before the node stopped";

    ASSERT_TRUE(WaitUntil([&] { return drain.Count() == kStatements; }, 180s)) << drain.Count() << " rows\n" << q.LogText();
    EXPECT_EQ(drain.OrderFault(1), "");
    const int now = NodeIn(q.LogText(), "Connected to RabbitMQ again: ");
    EXPECT_NE(now, 0) << q.LogText();
    EXPECT_NE(now, first) << q.LogText();
    EXPECT_EQ(q.LogText().find(":guest@"), std::string::npos) << "password in a log line";
    Amqp(nodes_[first % 3]).Delete(queue);
}

TEST_F(QuistelCluster, AStandbyTakesOverOnQuorumQueues) {
    StandbyTakesOver(urls_, nodes_[0], "quorum", prefix_, kDb);
}

}  // namespace
