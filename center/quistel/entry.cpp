#include "center/quistel/entry.h"

#include <condition_variable>
#include <mutex>

#include "center/common/rabbitmq/rabbitmq.h"
#include "center/quistel/internal/execSql.h"
#include "center/quistel/internal/store.h"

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

}  // namespace quistel
