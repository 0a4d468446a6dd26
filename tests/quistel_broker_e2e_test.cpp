// quistel's broker settings against the local single node: amqps with its certificate checks,
// a list of nodes whose first is down, a standby quistel on exclusive consumers, and queues of
// the other type than mq_queue_type.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/quistelSupport/drain.h"
#include "tests/quistelSupport/quistelSupport.h"
#include "tests/support/httpClient.h"

namespace {

using namespace quistelSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::WaitUntil;

const std::string kDb = "velmora_e2e_quistel_broker";

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class QuistelBroker : public ::testing::Test {
protected:
    void SetUp() override {
        Rows("CREATE DATABASE IF NOT EXISTS " + kDb);
        prefix_ = UniquePrefix("e2e_broker_");
    }
    void TearDown() override {
        Amqp amqp;
        for (int n : {1, 2}) amqp.Delete(Queue(n));
    }
    std::string Queue(int n) const { return prefix_ + ":" + std::to_string(n); }
    std::string prefix_;
};

TEST_F(QuistelBroker, ConsumesOverAmqpsOnlyFromABrokerWhoseCertificateVerifies) {
    const std::string amqps = Env("AMQPS_URL"), tls = Env("TLS_DIR");
    if (amqps.empty() || tls.empty()) GTEST_SKIP() << "AMQPS_URL and TLS_DIR (scripts/services.sh env) are not set";
    std::string byAddress = amqps;
    byAddress.replace(byAddress.find("localhost"), 9, "127.0.0.1");
    struct Case {
        const char* name;
        std::string address;
        std::string caFile;
        std::vector<std::pair<std::string, std::string>> env;
        bool consumes;
    } cases[] = {
        {"test CA, host name", amqps, tls + "/ca.pem", {}, true},
        {"test CA, IP address", byAddress, tls + "/ca.pem", {}, true},
        // No rabbitmq_ca_file: OpenSSL's default trust store, which SSL_CERT_FILE replaces.
        {"system store holding the CA", amqps, "", {{"SSL_CERT_FILE", tls + "/ca.pem"}}, true},
        {"another CA", amqps, tls + "/untrusted-ca.pem", {}, false},
        {"system store without the CA", amqps, "", {{"SSL_CERT_FILE", tls + "/untrusted-ca.pem"}}, false},
    };
    Amqp amqp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drain drain(kDb, 300, 0);
        ASSERT_EQ(amqp.Declare(Queue(1), true), std::nullopt);
        std::string extra = c.caFile.empty() ? "" : "  rabbitmq_ca_file: \"" + c.caFile + "\"\n";
        Quistel q(BrokerConfig(c.address, prefix_, "[1]", kDb, extra), {}, c.env);
        drain.Publish(amqp, {Queue(1)});
        if (c.consumes) {
            ASSERT_TRUE(WaitUntil([&] { return drain.Count() == 300; }, 30s)) << q.LogText();
            EXPECT_EQ(drain.OrderFault(1), "");
            // The acks went through the TLS stream too.
            EXPECT_TRUE(WaitUntil([&] { auto n = QueueCounts(Queue(1)); return n && n->unacked == 0; }, 10s));
            EXPECT_NE(q.LogText().find("Connected to RabbitMQ: amqps://guest:***@"), std::string::npos) << q.LogText();
        } else {
            // Refused with the reason, and tried again after the back-off (1 s).
            const std::string refused = "Failed to connect to RabbitMQ: amqps://guest:***@localhost:";
            auto fatalLog = [&] {
                std::string text;
                std::error_code ec;
                for (auto& e : fs::recursive_directory_iterator(q.Dir() / "LOG", ec))
                    if (e.path().string().ends_with(".fatal.txt")) text += support::ReadFile(e.path());
                return text;
            };
            ASSERT_TRUE(WaitUntil([&] { return Occurrences(fatalLog(), refused) >= 2; }, 10s)) << q.LogText();
            EXPECT_NE(q.LogText().find("，err:tls localhost:" + amqps.substr(amqps.rfind(':') + 1, 4) +
                                       ": certificate verify failed: "),
                      std::string::npos)
                << q.LogText();
            EXPECT_EQ(drain.Count(), 0);
            EXPECT_TRUE(q.Running());
        }
        EXPECT_EQ(q.LogText().find(":guest@"), std::string::npos) << "password in a log line";
        q.Kill();
        amqp.Delete(Queue(1));
    }
}

TEST_F(QuistelBroker, AListWhoseFirstNodeIsDownConsumesThroughTheSecond) {
    const std::string downPort = std::to_string(support::FreePort());
    const std::string down = "amqp://guest:guest@127.0.0.1:" + downPort + "/";
    Drain drain(kDb, 20, 0);
    const uint16_t metrics = support::FreePort();
    Quistel q(BrokerConfig(down + "," + support::AmqpUrl(), prefix_, "[1]", kDb,
                           "  metrics_address: 127.0.0.1:" + std::to_string(metrics) + "\n"));
    Amqp amqp;
    ASSERT_TRUE(WaitUntil([&] { auto c = amqp.Inspect(Queue(1)); return c && c->consumers == 1; }, 20s)) << q.LogText();
    drain.Publish(amqp, {Queue(1)});
    ASSERT_TRUE(WaitUntil([&] { return drain.Count() == 20; }, 20s)) << q.LogText();
    EXPECT_EQ(drain.OrderFault(1), "");
    std::string log = q.LogText();
    EXPECT_NE(log.find("Failed to connect to RabbitMQ: amqp://guest:***@127.0.0.1:" + downPort + "/"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Connected to RabbitMQ: amqp://guest:***@127.0.0.1:" + std::to_string(support::AmqpPort())),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(":guest@"), std::string::npos) << "password in a log line";
    // The ready-message count has a connection of its own, which finds the second node too.
    std::string page;
    EXPECT_TRUE(WaitUntil([&] {
        page = support::HttpGet(metrics, "/metrics").body;
        return page.find("quistel_queue_ready_messages{queue=\"" + Queue(1) + "\"} 0") != std::string::npos;
    }, 15s)) << page;
}

TEST_F(QuistelBroker, AStandbyTakesOverInPublishOrder) {
    for (const char* type : {"classic", "quorum"}) {
        SCOPED_TRACE(type);
        StandbyTakesOver(support::AmqpUrl(), support::AmqpUrl(), type, prefix_ + type, kDb);
    }
}

// A queue declared before with the other type cannot be declared again: the error line names
// the queue, the reason and the way out, and quistel keeps trying (the operator may fix it).
TEST_F(QuistelBroker, AQueueOfTheOtherTypeIsNamedInTheErrorLine) {
    struct Case {
        const char* existing;  // x-queue-type of the queue there
        const char* setting;   // mq_queue_type
    } cases[] = {{"classic", "quorum"}, {"quorum", "classic"}};
    Amqp amqp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ASSERT_EQ(amqp.Declare(Queue(1), true, c.existing), std::nullopt);
        Quistel q(BrokerConfig(support::AmqpUrl(), prefix_, "[1]", kDb,
                               std::string("  mq_queue_type: ") + c.setting + "\n"));
        const std::string line = "Failed to declare a queue，queueName:" + Queue(1) + ",err:";
        ASSERT_TRUE(q.WaitLog(line, 15s)) << q.LogText();
        std::string log = q.LogText();
        EXPECT_NE(log.find("inequivalent arg 'x-queue-type'"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("another type than mq_queue_type (") + c.setting +
                           "): set mq_queue_type to the type it has, or drain the queue, delete it"),
                  std::string::npos)
            << log;
        auto counts = amqp.Inspect(Queue(1));
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->consumers, 0u);
        EXPECT_TRUE(q.Running());
        q.Kill();
        amqp.Delete(Queue(1));
    }
}

}  // namespace
