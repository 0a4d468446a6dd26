#include "center/quistel/entry.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "center/common/rabbitmq/rabbitmq.h"
#include "center/quistel/internal/execSql.h"
#include "center/quistel/internal/sqlErrList.h"
#include "center/quistel/internal/store.h"
#include "center/common/configsYaml/configYaml.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/stopUtil/stopUtil.h"

namespace quistel {
namespace {

// Nothing lowers it: the process runs until it is stopped from outside.
class WaitGroup {
public:
    void Add(int n) {
        std::lock_guard lk(mu_);
        count_ += n;
    }
    void Wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return count_ <= 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

WaitGroup wg;

void loadConfig() { internal::UseAdminAsModelDB(); }

}  // namespace

void Init() { wg.Add(1); }

void Run() {
    loadConfig();
    internal::BuildTables();
    rabbitmq::ConsumeData(internal::ExecSql);
    for (;;) wg.Wait();
}

void Stop(int) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(configYaml::ShutdownGraceSeconds());
    // Each consumer waits for its journaled statements before it ends, so once it has, the
    // journal holds everything acknowledged.
    bool finished = rabbitmq::Stop(deadline);
    if (!finished || !internal::WaitJournaled(deadline)) {
        logUtilPlus::WarnLog("%s", "Grace period over: the unacknowledged statements go back to the broker");
    }
    internal::CloseJournal();
    stopUtil::LogStopped();
    logUtil::CloseAll(true);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

}  // namespace quistel
