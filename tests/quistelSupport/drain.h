// A backlog of numbered inserts for quistel to drain while a broker node or a quistel goes
// away, and what the database shows of it afterwards: every statement ran, and the first run
// of each came in publish order (a second run is refused as a duplicate and leaves no row).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/quistelSupport/quistelSupport.h"

namespace quistelSupport {

class Drain {
public:
    /// A table of its own in database db; each statement waits sleepMs in the server, so the
    /// drain lasts long enough for something to happen in the middle of it.
    Drain(const std::string& db, int perQueue, int sleepMs) : perQueue_(perQueue), sleepMs_(sleepMs) {
        Rows("CREATE DATABASE IF NOT EXISTS " + db);
        static int n = 0;
        table_ = db + ".drain" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        Rows("CREATE TABLE " + table_ + " (ord BIGINT AUTO_INCREMENT PRIMARY KEY, q INT NOT NULL, id INT NOT NULL, "
             "UNIQUE KEY (q, id))");
    }
    ~Drain() { support::Sql("DROP TABLE IF EXISTS " + table_); }

    std::string Statement(int q, int id) const {
        return "INSERT INTO " + table_ + " (q, id) SELECT " + std::to_string(q) + ", " + std::to_string(id) +
               " FROM DUAL WHERE SLEEP(" + std::to_string(sleepMs_ / 1000.0) + ") = 0";
    }

    /// perQueue statements to each queue, interleaved.
    void Publish(Amqp& amqp, const std::vector<std::string>& queues) const {
        for (int id = 0; id < perQueue_; ++id)
            for (size_t q = 0; q < queues.size(); ++q) amqp.Publish(queues[q], Statement(int(q), id));
    }

    int64_t Count() const { return std::stoll(*Rows("SELECT COUNT(*) FROM " + table_).at(0).at(0)); }

    /// Empty when each queue's rows, in the order they were first inserted, are 0, 1, 2…; the
    /// first place where they are not otherwise.
    std::string OrderFault(int queues) const {
        for (int q = 0; q < queues; ++q) {
            auto rows = Rows("SELECT id FROM " + table_ + " WHERE q = " + std::to_string(q) + " ORDER BY ord");
            for (size_t i = 0; i < rows.size(); ++i) {
                if (*rows[i][0] != std::to_string(i))
                    return "queue " + std::to_string(q) + ": row " + std::to_string(i) + " is id " + *rows[i][0];
            }
            if (rows.size() != size_t(perQueue_))
                return "queue " + std::to_string(q) + ": " + std::to_string(rows.size()) + " rows";
        }
        return {};
    }

private:
    std::string table_;
    int perQueue_;
    int sleepMs_;
};

/// config.yaml's root for quistel on the given broker address, queues "<prefix>:<n>" for
/// dbNums ("[1, 2]"), statements run on database db; extra: more lines under root.
inline std::string BrokerConfig(const std::string& address, const std::string& prefix, const std::string& dbNums,
                                const std::string& db, const std::string& extra = "") {
    return "  debug: true\n  rabbitmq_address: \"" + address + "\"\n  mq_queue_name: \"" + prefix + "\"\n" + extra +
           "  db_config:\n    db_num: " + dbNums + "\n    admin_db:\n      connection_string: \"" +
           support::MysqlDsn(support::MysqlEnv(), db) + "\"\n    redis_config:\n      connection_string: \"" +
           support::RedisAddr() + "\"\n";
}

/// Occurrences of text in s (a log line shows in more than one of quistel's files: count it in
/// one of them).
inline int Occurrences(const std::string& s, const std::string& text) {
    int n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
}

/// Two quistel instances with mq_exclusive_consumer on queues 1 and 2 at address (queueType:
/// classic or quorum): the broker shows one consumer per queue, the second stands by with one
/// warn line however often it is refused; SIGKILL the active one in the middle of a backlog and
/// the standby drains the rest, the first run of every statement in publish order.
inline void StandbyTakesOver(const std::string& address, const std::string& amqpUrl, const std::string& queueType,
                             const std::string& prefix, const std::string& db) {
    using namespace std::chrono_literals;
    const std::vector<std::string> queues = {prefix + ":1", prefix + ":2"};
    const std::string config = BrokerConfig(address, prefix, "[1, 2]", db,
                                            "  mq_exclusive_consumer: true\n  mq_queue_type: " + queueType + "\n");
    Amqp amqp(amqpUrl);
    auto consumers = [&](uint32_t want) {
        for (const auto& q : queues) {
            auto c = amqp.Inspect(q);
            if (!c || c->consumers != want) return false;
        }
        return true;
    };
    auto active = std::make_unique<Quistel>(config);
    ASSERT_TRUE(support::WaitUntil([&] { return consumers(1); }, 30s)) << active->LogText();
    Quistel standby(config);
    const std::string standingBy = "is consumed exclusively by another consumer";
    ASSERT_TRUE(standby.WaitLog(standingBy, 20s)) << standby.LogText();
    // Refused again at 1 s and 3 s: still one line.
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(consumers(1));
    EXPECT_EQ(Occurrences(standby.Stdout(), standingBy), 1) << standby.Stdout();
    EXPECT_EQ(standby.LogText().find("Failed to register a consumer"), std::string::npos) << standby.LogText();

    Drain drain(db, 400, 5);
    drain.Publish(amqp, queues);
    ASSERT_TRUE(support::WaitUntil([&] { return drain.Count() >= 150; }, 30s)) << active->LogText();
    active->Kill();
    const int64_t atKill = drain.Count();
    EXPECT_LT(atKill, 800) << "the backlog was gone before the active quistel was killed";
    ASSERT_TRUE(support::WaitUntil([&] { return drain.Count() >= 800; }, 90s))
        << drain.Count() << " rows\n" << standby.LogText();
    EXPECT_EQ(drain.OrderFault(2), "");
    EXPECT_TRUE(standby.WaitLog("Took over the queues", 5s)) << standby.LogText();
    EXPECT_TRUE(consumers(1));
    EXPECT_EQ(Occurrences(standby.Stdout(), standingBy), 1) << standby.Stdout();
    for (const auto& q : queues) amqp.Delete(q);
}

}  // namespace quistelSupport
