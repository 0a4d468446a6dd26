/*
 * Compares how many tasks are recorded under each name with how many are expected, and returns the
 * first difference as an error. The check stays silent until the process-wide task total passes
 * the limit; then it logs a listing and walks the expected table, looking each name up in the
 * current one. Both tables are process-wide, each behind its own lock.
 */
#include "framework/goroutineMgr/taskCount.h"

#include <map>
#include <shared_mutex>

#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/logUtil/logUtil.h"
#include "tessel/taskUtil/taskUtil.h"

namespace goroutineMgr {

namespace {

// Lock order: taskInfoMutex before taskCountMutex (both read-write).
std::map<std::string, int64_t> taskCountMap;  // current tasks per name; std::map keeps names sorted
std::shared_mutex taskCountMutex;
std::map<std::string, int64_t> taskInfoMap;   // expected tasks per name
std::shared_mutex taskInfoMutex;

}  // namespace

int64_t getTaskCount(const std::string& name) {
    std::shared_lock lk(taskCountMutex);
    auto it = taskCountMap.find(name);
    return it == taskCountMap.end() ? 0 : it->second;
}

std::string toString() {
    std::shared_lock lk(taskCountMutex);
    std::string out = fmtUtil::Format("Goroutine Info:(%s,%d)", "NumGoroutine", taskUtil::Count());
    for (const auto& [name, count] : taskCountMap) out += fmtUtil::Format("(%s,%d)", name, count);
    return out;
}

void logTaskCountInfo() { logUtil::fileOnly::DebugLog(toString()); }

monitorNewMgr::Error monitor() {
    // The limit itself still passes: 50 tasks return here, 51 go on to the listing.
    if (taskUtil::Count() <= taskWarnCount) return {};
    logTaskCountInfo();
    std::shared_lock lk(taskInfoMutex);
    // Only names with an expected count are compared; a current entry without one is merely
    // listed.
    for (const auto& [name, expected] : taskInfoMap) {
        const int64_t current = getTaskCount(name);
        if (current != expected)
            return monitorNewMgr::Error::Refused(fmtUtil::Format("%s需要%d个goroutine，现在有%d个", name, expected, current));
    }
    return {};
}

void setTaskCount(const std::string& name, int64_t count) {
    std::unique_lock lk(taskCountMutex);
    taskCountMap[name] = count;
}

void setExpectedTaskCount(const std::string& name, int64_t count) {
    std::unique_lock lk(taskInfoMutex);
    taskInfoMap[name] = count;
}

void clearTables() {
    // Same order as monitor, which takes the count lock while holding this one; the reverse could
    // deadlock.
    std::unique_lock info(taskInfoMutex);
    std::unique_lock count(taskCountMutex);
    taskInfoMap.clear();
    taskCountMap.clear();
}

}  // namespace goroutineMgr
