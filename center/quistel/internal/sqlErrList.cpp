#include "center/quistel/internal/sqlErrList.h"

#include <ctime>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "center/common/metrics/quistel.h"
#include "tessel/fileUtil/writeFile.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/taskUtil/taskUtil.h"

namespace internal {
namespace {

// Bounds the memory held while the journal cannot keep up (or the database stays down).
constexpr size_t kMaxWaiting = 10000;
const std::string fileName = "ErrSql";

std::deque<std::string> sqlErrList;
std::shared_mutex sqlErrListLock;

std::string LocalDate(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

void AddSqlErr(const std::string& sql) {
    std::unique_lock lk(sqlErrListLock);
    if (sqlErrList.size() <= kMaxWaiting) sqlErrList.push_back(sql);
}

size_t SqlErrCount() {
    std::shared_lock lk(sqlErrListLock);
    return sqlErrList.size();
}

void WriteErrSqlWith(const Now& now, const std::string& baseDir) {
    // Held for the whole flush: a fault meanwhile waits until the list is written out.
    std::unique_lock lk(sqlErrListLock);
    if (sqlErrList.empty()) return;
    const std::string dir = baseDir + "/" + LocalDate(now());
    const std::string file = LocalDate(now()) + " 09.txt";
    while (!sqlErrList.empty()) {
        // A failed write loses the statement, as the journal has nowhere else to put it.
        metrics::JournalLine(!fileUtil::WriteFile(dir, file, true, {sqlErrList.front() + ";\r\n"}));
        sqlErrList.pop_front();
    }
}

void WriteErrSql() { WriteErrSqlWith([] { return std::chrono::system_clock::now(); }, fileName); }

void Init() {
    taskUtil::Go("sqlErrFlusher", [] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            try {
                WriteErrSql();
            } catch (const std::exception& e) {
                logUtil::LogUnknownError(anyUtil::Any(std::string(e.what())));
            }
        }
    });
}

}  // namespace internal
