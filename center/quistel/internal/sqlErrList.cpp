#include "center/quistel/internal/sqlErrList.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "center/common/metrics/quistel.h"
#include "tessel/fileUtil/writeFile.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"
#include "tessel/taskUtil/taskUtil.h"

namespace internal {
namespace {

const std::string fileName = "ErrSql";
// A journal fault is logged at most this often; the retries back off up to the same.
constexpr auto kFaultLogEvery = std::chrono::seconds(10);
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kMaxRetry = std::chrono::seconds(10);

struct Entry {
    std::string sql;
    std::function<void()> onJournaled;
};

std::deque<Entry> sqlErrList;
std::mutex sqlErrListLock;
std::condition_variable changed;  // an entry added, or the list emptied
// Held while the journal file is written: the stop waits for a write under way to end whole.
std::mutex writing;
bool closed = false;  // guarded by writing

std::string LocalDate(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

void AddSqlErr(const std::string& sql, std::function<void()> onJournaled) {
    {
        std::lock_guard lk(sqlErrListLock);
        sqlErrList.push_back(Entry{sql, std::move(onJournaled)});
    }
    changed.notify_all();
}

size_t SqlErrCount() {
    std::lock_guard lk(sqlErrListLock);
    return sqlErrList.size();
}

bool WaitJournaled(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(sqlErrListLock);
    return changed.wait_until(lk, deadline, [] { return sqlErrList.empty(); });
}

std::error_code WriteErrSqlWith(const Now& now, const std::string& baseDir) {
    // The batch is taken out, so the consumers add meanwhile without waiting for the disk;
    // it goes back to the front when the write fails.
    std::lock_guard w(writing);
    if (closed) return std::make_error_code(std::errc::operation_canceled);
    std::deque<Entry> batch;
    {
        std::lock_guard lk(sqlErrListLock);
        batch.swap(sqlErrList);
    }
    if (batch.empty()) return {};
    const std::string dir = baseDir + "/" + LocalDate(now());
    const std::string file = LocalDate(now()) + " 09.txt";
    std::string records;
    for (const Entry& e : batch) records += e.sql + ";\r\n";
    std::error_code ec = fileUtil::AppendDurably(dir, file, records);
    if (ec) {
        metrics::JournalLine(false);
        std::lock_guard lk(sqlErrListLock);
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) sqlErrList.push_front(std::move(*it));
        return ec;
    }
    for (size_t i = 0; i < batch.size(); ++i) metrics::JournalLine(true);
    // The texts go first: a large one's consumer gives the memory back once it is acknowledged.
    records = std::string();
    for (Entry& e : batch) e.sql = std::string();
    // In delivery order: a queue's acknowledgements leave in the order its messages came.
    for (Entry& e : batch) {
        if (e.onJournaled) e.onJournaled();
    }
    changed.notify_all();
    return {};
}

void CloseJournal() {
    std::lock_guard w(writing);
    closed = true;
}

std::error_code WriteErrSql() {
    return WriteErrSqlWith([] { return std::chrono::system_clock::now(); }, fileName);
}

void Init() {
    taskUtil::Go("sqlErrFlusher", [] {
        auto retry = std::chrono::steady_clock::duration(kFirstRetry);
        std::optional<std::chrono::steady_clock::time_point> lastLogged;
        bool faulted = false;
        for (;;) {
            {
                std::unique_lock lk(sqlErrListLock);
                changed.wait(lk, [] { return !sqlErrList.empty(); });
            }
            std::error_code ec;
            try {
                ec = WriteErrSql();
            } catch (const std::exception& e) {
                ec = std::make_error_code(std::errc::io_error);
                logUtil::fileOnly::LogUnknownError(anyUtil::Any(std::string(e.what())));
            }
            if (ec == std::errc::operation_canceled) return;  // closed for the stop
            if (!ec) {
                if (faulted) logUtilPlus::InfoLog("%s", "The journal under ErrSql is written again");
                faulted = false;
                retry = kFirstRetry;
                continue;
            }
            auto now = std::chrono::steady_clock::now();
            if (!lastLogged || now - *lastLogged >= kFaultLogEvery) {
                lastLogged = now;
                logUtilPlus::ErrorLog("Failed to write the journal under ErrSql (%d statements wait, unacknowledged): %s",
                                      int64_t(SqlErrCount()), ec.message());
            }
            faulted = true;
            std::this_thread::sleep_for(retry);
            retry = std::min<std::chrono::steady_clock::duration>(retry * 2, kMaxRetry);
        }
    });
}

}  // namespace internal
