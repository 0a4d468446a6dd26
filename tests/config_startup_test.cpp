// Settings that can never work end start-up at once with one line on standard error and exit
// status 1, for both services, before any connection is tried.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    const char* bin;
    std::string yaml;                             // under root:
    std::function<void(const fs::path&)> prepare;  // the working directory before start
    std::string line;                             // regex of the message
};

void LogIsAFile(const fs::path& dir) { std::ofstream(dir / "LOG") << "not a directory"; }
// /proc takes no new files, not even from root.
void LogInProc(const fs::path& dir) { fs::create_directory_symlink("/proc", dir / "LOG"); }

TEST(ConfigStartup, SettingsThatCanNeverWorkEndStartup) {
    const std::string quistelBase = "  rabbitmq_address: amqp://guest:guest@127.0.0.1:1/\n  mq_queue_name: sql\n"
                                    "  db_config:\n    db_num: [1]\n";
    const Case cases[] = {
        {"velmora LOG is a file", VELMORA_BIN, "", LogIsAFile, "LOG: cannot create the log directory LOG: .+"},
        {"velmora LOG not writable", VELMORA_BIN, "", LogInProc, "LOG: cannot write in the log directory LOG: .+"},
        {"quistel LOG is a file", QUISTEL_BIN, quistelBase, LogIsAFile, "LOG: cannot create the log directory LOG: .+"},
        {"quistel LOG not writable", QUISTEL_BIN, quistelBase, LogInProc, "LOG: cannot write in the log directory LOG: .+"},
        {"negative grace", VELMORA_BIN, "  shutdown_grace_seconds: -1\n", nullptr,
         "shutdown_grace_seconds: -1 is negative; give the seconds an orderly stop may take \\(0: 10\\)"},
        {"negative cap", VELMORA_BIN, "  max_connections: -5\n", nullptr,
         "max_connections: -5 is out of range; give the connections open at once \\(0: 10000\\), at most 1000000"},
        {"cap past any limit", QUISTEL_BIN, quistelBase + "  metrics_max_connections: 100001\n", nullptr,
         "metrics_max_connections: 100001 is out of range; give the metrics listener connections \\(0: 64\\), at most 100000"},
        {"not a URI", QUISTEL_BIN, "  rabbitmq_address: not a url\n  mq_queue_name: sql\n", nullptr,
         "rabbitmq_address: \"not a url\" is not an AMQP URI \\(amqp://user:password@host:port/vhost\\)"},
        {"no address", QUISTEL_BIN, "  mq_queue_name: sql\n", nullptr,
         "rabbitmq_address: \"\" is not an AMQP URI \\(amqp://user:password@host:port/vhost\\)"},
        // The password stays out of the message.
        {"bad port", QUISTEL_BIN, "  rabbitmq_address: amqp://guest:hunter2@127.0.0.1:x/\n  mq_queue_name: sql\n", nullptr,
         "rabbitmq_address: \"amqp://guest:\\*\\*\\*@127.0.0.1:x/\" is not an AMQP URI .+"},
        {"empty queue name", QUISTEL_BIN, "  rabbitmq_address: amqp://guest:guest@127.0.0.1:1/\n  db_config:\n    db_num: [1]\n",
         nullptr, "mq_queue_name: empty; give the prefix of the queue names \\(\"<prefix>:<n>\" for each db_config.db_num entry\\)"},
        {"prefetch -1", QUISTEL_BIN, quistelBase + "  mq_prefetch: -1\n", nullptr,
         "mq_prefetch: -1 is out of range; give 0 to 65535 \\(0: 256\\)"},
        {"prefetch 2^40", QUISTEL_BIN, quistelBase + "  mq_prefetch: 1099511627776\n", nullptr,
         "mq_prefetch: 1099511627776 is out of range; give 0 to 65535 \\(0: 256\\)"},
        {"prefetch 65536", QUISTEL_BIN, quistelBase + "  mq_prefetch: 65536\n", nullptr,
         "mq_prefetch: 65536 is out of range; give 0 to 65535 \\(0: 256\\)"},
        {"unknown queue type", QUISTEL_BIN, quistelBase + "  mq_queue_type: Quorum\n", nullptr,
         "mq_queue_type: \"Quorum\" is unknown; give classic \\(the default\\), quorum or stream"},
        {"stream max age without a unit", QUISTEL_BIN, quistelBase + "  mq_stream_max_age: \"7\"\n", nullptr,
         "mq_stream_max_age: \"7\" is not a duration; give a positive number and one of Y M D h m s \\(7D\\)"},
        {"stream max age of zero", QUISTEL_BIN, quistelBase + "  mq_stream_max_age: 0D\n", nullptr,
         "mq_stream_max_age: \"0D\" is not a duration; .+"},
        // Goes into SQL as it stands.
        {"position table with a quote", QUISTEL_BIN, quistelBase + "  mq_stream_position_table: \"p`; DROP TABLE x\"\n",
         nullptr, "mq_stream_position_table: \"p`; DROP TABLE x\" is not a table name; give letters, digits and _ \\(at most 64\\)"},
        {"exclusive on a repeated queue", QUISTEL_BIN,
         "  rabbitmq_address: amqp://guest:guest@127.0.0.1:1/\n  mq_queue_name: sql\n  mq_exclusive_consumer: true\n"
         "  db_config:\n    db_num: [1, 2, 1]\n",
         nullptr, "mq_exclusive_consumer: db_config.db_num lists 1 more than once; an exclusive consumer takes its queue alone"},
        // Each node of a list is checked; a list that does not parse is masked as one URI.
        {"a bad node in a list", QUISTEL_BIN,
         "  rabbitmq_address: amqp://guest:hunter2@127.0.0.1:1/,amqps://guest:hunter2@h:x/\n  mq_queue_name: sql\n",
         nullptr,
         "rabbitmq_address: \"amqp://guest:\\*\\*\\*@h:x/\" is not an AMQP URI .+"},
        {"unreadable CA file", QUISTEL_BIN,
         "  rabbitmq_address: amqps://guest:hunter2@localhost:1/\n  mq_queue_name: sql\n"
         "  rabbitmq_ca_file: /nonexistent/ca.pem\n",
         nullptr, "rabbitmq_ca_file: no CA certificate can be read from /nonexistent/ca.pem: .+"},
    };
    for (const auto& c : cases) {
        support::WorkDir dir("config_startup");
        std::ofstream(dir.Path() / "config.yaml") << "root:\n" << c.yaml;
        if (c.prepare) c.prepare(dir.Path());
        auto p = support::Process::SpawnIn(c.bin, dir.Path());
        auto st = p.Wait(support::Duration(20000));
        ASSERT_TRUE(st) << c.name << ": still running\n" << p.Output();
        EXPECT_TRUE(st->Exited(1)) << c.name << ": " << st->Text() << "\n" << p.Output();
        std::string err = p.Stderr();
        EXPECT_TRUE(std::regex_match(err, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " + c.line + "\n")))
            << c.name << ":\n" << err;
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << c.name;
    }
}

}  // namespace
