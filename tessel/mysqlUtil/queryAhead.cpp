// Queries made on fibers of one event-loop thread share round trips: each parks, and on the
// loop's next turn they go out on one connection, one behind the other, before any answer is
// read. The server then goes from one to the next without waiting, and the thread and the
// server wake once per group instead of once per query.
// While a group is out, the thread serves its other work, and the queries made meanwhile gather
// into the next group, which goes out when the answers are back: as many round trips as when the
// thread waited, without the thread waiting. A group out for longer than kStall no longer holds
// the next one back, so a slow query (a locked table) delays nothing but itself and the queries
// sent behind it.
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "tessel/mysqlUtil/db.h"
#include "tessel/taskUtil/fdLoop.h"
#include "tessel/taskUtil/fiber.h"

namespace mysqlUtil {
namespace {

using Clock = std::chrono::steady_clock;

// A group's size, and the parameter bytes that may wait unread while the server writes the
// first answers: more than the sockets hold and both sides would wait on each other.
constexpr size_t kGroupQueries = 16;
constexpr size_t kGroupBytes = 16 * 1024;
constexpr auto kStall = std::chrono::milliseconds(10);

struct Waiting {
    Conn::Query query;
    taskUtil::Fiber* fiber;
};

// This thread's queries on one handle.
struct Gathering {
    DB* db = nullptr;
    std::vector<Waiting*> waiting;  // parked, not sent yet
    std::vector<Clock::time_point> out;  // when each group out (sent, not answered) was sent
    bool posted = false;                 // a turn to send the waiting ones is posted
    bool timer = false;                  // a fiber watches for the groups out to stall
    // When the newest group out stalls: the waiting ones go then.
    Clock::time_point StallsAt() const { return *std::max_element(out.begin(), out.end()) + kStall; }
};

thread_local std::deque<Gathering> t_gathering;  // a deque: entries stay where they are

Gathering& GatheringOf(DB* db) {
    for (Gathering& g : t_gathering)
        if (g.db == db) return g;
    Gathering& g = t_gathering.emplace_back();
    g.db = db;
    return g;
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
    Gathering& g = GatheringOf(this);
    g.waiting.push_back(&w);
    if (ScheduleGathered()) {
        taskUtil::Park();
    } else {  // no loop to come back to this thread: at once
        g.waiting.pop_back();
        w.query.err = QueryNow(sql, args, rows, maxRows);
    }
    LeaveParked();
    return w.query.err;
}

bool DB::ScheduleGathered() {
    Gathering& g = GatheringOf(this);
    if (g.posted || g.waiting.empty()) return true;
    if (g.out.empty() || Clock::now() >= g.StallsAt() || !taskUtil::CanWaitFd()) {
        if (!taskUtil::Later([this] { RunGathered(); })) return false;
        g.posted = true;
        return true;
    }
    if (g.timer) return true;
    // Sends the waiting ones once the group out has taken kStall, unless its answers come first.
    g.timer = true;
    auto watch = [this, &g] {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(g.StallsAt() - Clock::now());
            if (left.count() > 0) taskUtil::WaitFd(-1, 0, int(left.count()));
            if (g.posted || g.waiting.empty() || g.out.empty()) break;
            if (Clock::now() >= g.StallsAt()) {
                if (taskUtil::Later([this] { RunGathered(); })) g.posted = true;
                break;
            }
        }
        g.timer = false;
    };
    taskUtil::RunOnFiber(watch, nullptr);
    return true;
}

void DB::RunGathered() {
    Gathering& g = GatheringOf(this);
    g.posted = false;
    std::vector<Waiting*> all = std::exchange(g.waiting, {});
    // A group's statements must all fit in a connection's statement cache at once.
    const size_t most = std::max<size_t>(1, std::min(kGroupQueries, options_.stmtCacheSize));
    // Each group waits for its answers on a fiber of its own, so that a slow one holds neither
    // the thread nor the groups beside it.
    auto start = [this, &g](std::vector<Waiting*> group) {
        auto members = std::make_shared<std::vector<Waiting*>>(std::move(group));
        auto run = [this, members] {
            std::vector<Conn::Query*> queries;
            queries.reserve(members->size());
            for (Waiting* w : *members) queries.push_back(&w->query);
            RunGroup(queries);
        };
        // Each fiber goes on with its operation; queries it makes now form a later group.
        Clock::time_point sentAt = Clock::now();
        auto answered = [this, &g, members, sentAt] {
            g.out.erase(std::find(g.out.begin(), g.out.end(), sentAt));
            for (Waiting* w : *members) taskUtil::Wake(w->fiber);
            ScheduleGathered();
        };
        g.out.push_back(sentAt);
        if (taskUtil::RunOnFiber(run, answered)) answered();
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
    Error lost = Error::Unreachable(2013, "HY000", "Lost connection to server during query");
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
