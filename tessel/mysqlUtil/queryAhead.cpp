// Queries made on fibers of one event-loop thread share round trips: each parks, and on the
// loop's next turn they go out on one connection, one behind the other, before any answer is
// read. The server then goes from one to the next without waiting, and the thread and the
// server wake once per group instead of once per query.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "tessel/mysqlUtil/db.h"
#include "tessel/taskUtil/fiber.h"

namespace mysqlUtil {
namespace {

// A group's size, and the parameter bytes that may wait unread while the server writes the
// first answers: more than the sockets hold and both sides would wait on each other.
constexpr size_t kGroupQueries = 16;
constexpr size_t kGroupBytes = 16 * 1024;

struct Waiting {
    Conn::Query query;
    taskUtil::Fiber* fiber;
};

// This thread's parked queries, per handle.
thread_local std::vector<std::pair<DB*, std::vector<Waiting*>>> t_waiting;

std::vector<Waiting*>& WaitingOn(DB* db) {
    for (auto& [handle, waiting] : t_waiting)
        if (handle == db) return waiting;
    return t_waiting.emplace_back(db, std::vector<Waiting*>{}).second;
}

size_t SentBytes(const Conn::Query& q) {
    size_t n = 16;
    for (const anyUtil::Any& a : *q.args) n += 16 + ((a.IsString() || a.IsBytes()) ? a.AsString().size() : 0);
    return n;
}

}  // namespace

Error DB::Query(std::string_view sql, const Args& args, Rows* rows, size_t maxRows) {
    if (!taskUtil::CurrentFiber()) return QueryNow(sql, args, rows, maxRows);
    return QueryGathered(sql, args, rows, maxRows);
}

Error DB::QueryGathered(std::string_view sql, const Args& args, Rows* rows, size_t maxRows) {
    if (!EnterParked()) return TooManyWaiting();
    Waiting w{{sql, &args, rows, maxRows, {}, false}, taskUtil::CurrentFiber()};
    std::vector<Waiting*>& waiting = WaitingOn(this);
    if (waiting.empty() && !taskUtil::Later([this] { RunGathered(); })) {
        w.query.err = QueryNow(sql, args, rows, maxRows);
    } else {
        waiting.push_back(&w);
        taskUtil::Park();
    }
    LeaveParked();
    return w.query.err;
}

void DB::RunGathered() {
    std::vector<Waiting*> all = std::exchange(WaitingOn(this), {});
    // A group's statements must all fit in a connection's statement cache at once.
    const size_t most = std::max<size_t>(1, std::min(kGroupQueries, options_.stmtCacheSize));
    // Each group waits for its answers on a fiber of its own, so that a slow one holds neither
    // the thread nor the groups beside it.
    auto start = [this](std::vector<Waiting*> group) {
        auto members = std::make_shared<std::vector<Waiting*>>(std::move(group));
        auto run = [this, members] {
            std::vector<Conn::Query*> queries;
            queries.reserve(members->size());
            for (Waiting* w : *members) queries.push_back(&w->query);
            RunGroup(queries);
        };
        // Each fiber goes on with its operation; queries it makes now form a later group.
        auto wake = [members] {
            for (Waiting* w : *members) taskUtil::Wake(w->fiber);
        };
        if (taskUtil::RunOnFiber(run, wake)) wake();
    };
    std::vector<Waiting*> group;
    size_t bytes = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        size_t b = SentBytes(all[i]->query);
        if (!group.empty() && (group.size() == most || bytes + b > kGroupBytes)) {
            start(std::exchange(group, {}));
            bytes = 0;
        }
        group.push_back(all[i]);
        bytes += b;
    }
    if (!group.empty()) start(std::move(group));
}

void DB::RunGroup(std::span<Conn::Query* const> group) {
    if (group.size() == 1) {
        Conn::Query& q = *group[0];
        q.err = QueryNow(q.sql, *q.args, q.rows, q.maxRows);
        return;
    }
    std::unique_ptr<Conn> conn;
    if (Error e = Acquire(false, false, &conn)) {
        for (Conn::Query* q : group) q->err = e;
        return;
    }
    conn->QueryAhead(group);
    // Behind one that gave up at a time-out: the server is slow or gone, and another attempt
    // would wait as long again.
    bool late = conn->TimedOut();
    Release(std::move(conn));
    Error lost = Error::Connection(2013, "HY000", "Lost connection to server during query");
    for (Conn::Query* q : group)
        if (!q->answered && q->err.IsFault()) lost = q->err;
    for (Conn::Query* q : group) {
        if (q->answered) continue;
        // Cut off by a lost connection: run again on their own, as any read after a lost
        // connection; not after a time-out.
        if (late) q->err = q->err ? q->err : lost;
        else q->err = QueryNow(q->sql, *q->args, q->rows, q->maxRows);
    }
}

}  // namespace mysqlUtil
