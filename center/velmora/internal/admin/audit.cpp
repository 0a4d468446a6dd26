/*
 * Builds, writes and reads the records of the admin audit trail. A record goes out in one of three
 * ways: inside a change's transaction, at once on its own, or through a queue that a background
 * thread empties in batches. The three share one statement builder and one argument list, whose
 * column order must agree. The first queued record starts the thread, which keeps records for
 * another try while the database is out of reach.
 */
#include "center/velmora/internal/admin/audit.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "center/common/connection/connection.h"
#include "center/common/webServer/caller.h"
#include "tessel/logUtilPlus/logUtilPlus.h"

namespace admin {
namespace {

using K = anyUtil::Any::Kind;
using anyUtil::Any;

constexpr size_t kAccountLimit = 256;
constexpr size_t kQueueLimit = 100000;
// Batch sizes of the writer: a few fixed statements, each prepared once per connection.
constexpr size_t kBatchSizes[] = {64, 16, 4, 1};
// The longest time the writer waits for more records before it sends a batch of fewer than 64.
constexpr auto kGather = std::chrono::milliseconds(20);

// At most limit bytes of valid UTF-8: what the client sent may be neither short nor valid, and
// the table takes only text in its character set.
std::string CleanText(const std::string& s, size_t limit) {
    std::string out;
    size_t i = 0;
    while (i < s.size() && out.size() < limit) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length of the character, and 0 marks a byte that
        // cannot start one. For "é" (C3 A9), C3 >> 5 is 6, so n is 2, and A9 >> 6 is 2, a proper
        // continuation byte.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A character cut off at the end of the input fails here, before the loop below could read
        // past it.
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (ok && c >= 0x80 && c < 0xC2) ok = false;  // overlong
        if (!ok) {
            // A bad byte becomes U+FFFD, which takes 3 bytes, so the text can grow: "a", FF, "b"
            // turns from 3 bytes into 5. Only one input byte is skipped, so a good character right
            // after it is still found.
            if (out.size() + 3 > limit) break;
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // A character that does not fit ends the text whole: with 255 of 256 bytes used, a 2-byte
        // character is left out, not split.
        if (out.size() + n > limit) break;
        out.append(s, i, n);
        i += n;
    }
    return out;
}

// Wall-clock time, which can step back when the system clock is set. ReadAudit therefore gets its
// order from id and not from this value.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// rows must be at least 1, or the statement ends after VALUES. Two rows give two groups and 14
// placeholders. The text depends on rows alone, so a batch size always yields the same statement.
std::string InsertSql(size_t rows) {
    std::string sql = "INSERT INTO `admin_audit` (`at`,`actor_id`,`actor_account`,`operation`,`target_id`,`address`,"
                      "`outcome`) VALUES ";
    for (size_t i = 0; i < rows; ++i) sql += i ? ",(?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?)";
    return sql;
}

// The order must match the column list in InsertSql. The id is absent because the database assigns
// it.
void AppendArgs(mysqlUtil::Args& args, const AdminAudit& a) {
    args.push_back(Any::Signed(K::Int64, a.At));
    args.push_back(Any::Signed(K::Int64, a.ActorID));
    args.push_back(Any(a.ActorAccount));
    args.push_back(Any(a.Operation));
    args.push_back(Any::Signed(K::Int64, a.TargetID));
    args.push_back(Any(a.Address));
    args.push_back(Any(a.Outcome));
}

// The sign-in records, written by one thread of their own in batches.
class AuditQueue {
public:
    void Push(AdminAudit a) {
        std::unique_lock lk(mu_);
        // Checked under mu_, so only one writer is ever started. It is detached and uses this, so
        // the queue must never be destroyed.
        if (!started_) {
            started_ = true;
            std::thread([this] { Run(); }).detach();
        }
        // Making room before adding keeps the queue at 100000 records at most. The loss is counted
        // here and logged by the writer.
        if (queue_.size() >= kQueueLimit) {
            queue_.pop_front();
            ++dropped_;
        }
        queue_.push_back(std::move(a));
        // The writer gathers for a moment after the first record: woken again only for a full batch.
        if (queue_.size() == 1 || queue_.size() == kBatchSizes[0]) cv_.notify_all();
    }

private:
    // One round waits for a record, gathers briefly, copies a batch into args, and inserts it with
    // the lock released. The lock is held again whenever the queue is touched.
    void Run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return !queue_.empty(); });
            // A busy sign-in stream goes out in batches, not one statement per sign-in.
            cv_.wait_for(lk, kGather, [&] { return queue_.size() >= kBatchSizes[0]; });
            // Read and reset under the lock, so each drop is reported once.
            if (dropped_) {
                logUtilPlus::ErrorLog("admin_audit: %d sign-in records dropped: the database could not take them",
                                      int64_t(std::exchange(dropped_, 0)));
            }
            // Takes the largest fixed size that the queue can fill. With 100 records and no new
            // ones, the rounds send 64, 16, 16 and 4.
            size_t n = 1;
            for (size_t s : kBatchSizes)
                if (queue_.size() >= s) {
                    n = s;
                    break;
                }
            mysqlUtil::Args args;
            // Seven arguments for each record, as AppendArgs adds them.
            args.reserve(n * 7);
            for (size_t i = 0; i < n; ++i) AppendArgs(args, queue_[i]);
            // args holds all that the statement needs, so sign-ins can go on queueing while the
            // database works.
            lk.unlock();
            mysqlUtil::DB* db = connection::AdminDB();
            mysqlUtil::Error err = db ? db->ExecArgs(InsertSql(n), args)
                                      : mysqlUtil::Error::Invalid("the admin database is not configured");
            lk.lock();
            if (!err || !err.IsFault()) {
                // Written, or refused for good (a record the table will never take): either way
                // they leave the queue; a refusal is logged.
                if (err) logUtilPlus::ErrorLog("admin_audit: %d sign-in records not written: %s", int64_t(n), err.Text());
                queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(std::min(n, queue_.size())));
                continue;
            }
            // Out of reach: the records stay and are tried again in a second.
            auto now = std::chrono::steady_clock::now();
            // With a try about every second, this keeps a long outage to one line in 10 seconds.
            if (now - lastError_ > std::chrono::seconds(10)) {
                lastError_ = now;
                logUtilPlus::ErrorLog("admin_audit: sign-in records wait for the database: %s", err.Text());
            }
            // Gives up the lock while it waits, so pushes continue. A push that notifies can end
            // the wait early.
            cv_.wait_for(lk, std::chrono::seconds(1));
        }
    }

    // Guards queue_, started_ and dropped_; lastError_ is used by the writer thread alone.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<AdminAudit> queue_;
    bool started_ = false;
    size_t dropped_ = 0;
    std::chrono::steady_clock::time_point lastError_{};
};

AuditQueue& Queue() {
    static AuditQueue& q = *new AuditQueue;  // its thread outlives static destruction
    return q;
}

}  // namespace

// InsertSql and ReadAudit spell these column names out by hand, so a renamed column must be
// changed there as well.
const mysqlUtil::Schema<AdminAudit>& AdminAudit::ModelSchema() {
    static const mysqlUtil::Schema<AdminAudit> schema = mysqlUtil::Schema<AdminAudit>("admin_audit")
        .Column("id", &AdminAudit::ID, "记录id", {.primaryKey = true, .autoIncrement = true})
        .Column("at", &AdminAudit::At, "时间(UTC毫秒)")
        .Column("actor_id", &AdminAudit::ActorID, "操作者id")
        .Column("actor_account", &AdminAudit::ActorAccount, "操作者账号")
        .Column("operation", &AdminAudit::Operation, "操作")
        .Column("target_id", &AdminAudit::TargetID, "目标管理员id")
        .Column("address", &AdminAudit::Address, "调用者地址")
        .Column("outcome", &AdminAudit::Outcome, "结果");
    return schema;
}

// Call it while serving the request: the time and the caller's address are taken now, not when a
// queued record is inserted. The account and the address are cleaned; operation and outcome are
// stored as passed and should be the program's own words.
AdminAudit NewAudit(const std::string& operation, int64_t actorId, const std::string& actorAccount, int64_t targetId,
                    const std::string& outcome) {
    AdminAudit a;
    a.At = NowMs();
    a.ActorID = actorId;
    a.ActorAccount = CleanText(actorAccount, kAccountLimit);
    a.Operation = operation;
    a.TargetID = targetId;
    a.Address = CleanText(webServer::CallerIP(), 64);
    a.Outcome = outcome;
    return a;
}

AdminAudit NewAudit(const std::string& operation, const std::shared_ptr<const Admin>& actor, int64_t targetId,
                    const std::string& outcome) {
    // A null actor is recorded as id 0 with an empty account.
    return NewAudit(operation, actor ? actor->ID : 0, actor ? actor->Account : std::string(), targetId, outcome);
}

// Returns the error instead of logging it, so that the caller can give up the whole transaction.
mysqlUtil::Error WriteAudit(mysqlUtil::Tx& tx, const AdminAudit& a) {
    mysqlUtil::Args args;
    AppendArgs(args, a);
    return tx.Exec(InsertSql(1), args);
}

void WriteAudit(const AdminAudit& a) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return;
    mysqlUtil::Args args;
    AppendArgs(args, a);
    // The failure stops at the log, so the answer to the request does not depend on it.
    if (mysqlUtil::Error err = db->ExecArgs(InsertSql(1), args))
        logUtilPlus::ErrorLog("admin_audit: the record of %s (%s) not written: %s", a.Operation, a.Outcome, err.Text());
}

void QueueAudit(AdminAudit a) { Queue().Push(std::move(a)); }

// Pages count from the newest record, so new ones shift them: if 3 arrive between two calls, the
// last 3 items of the first page show up again on the second. A limit of 0 gives no items; the web
// handler turns 0 into 50 beforehand.
errorUtil::Result<anyUtil::Map> ReadAudit(int64_t offset, int64_t limit) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) return mysqlUtil::Error::Invalid("the admin database is not configured");
    mysqlUtil::Rows count, rows;
    // Counted by a separate query, so Total can differ slightly from what the page query sees.
    if (auto err = db->Query("SELECT COUNT(*) FROM `admin_audit`", {}, &count, 1)) return err;
    if (auto err = db->Query("SELECT `id`,`at`,`actor_id`,`actor_account`,`operation`,`target_id`,`address`,`outcome` "
                             "FROM `admin_audit` ORDER BY `id` DESC LIMIT ? OFFSET ?",
                             {Any::Signed(K::Int64, limit), Any::Signed(K::Int64, offset)}, &rows))
        return err;
    int64_t total = 0;
    if (!count.rows.empty()) mysqlUtil::ToInt(count.rows[0][0], false, &total);
    anyUtil::List items;
    // The indexes 0 to 7 follow the order of the SELECT list above.
    for (const auto& r : rows.rows) {
        int64_t id = 0, at = 0, actor = 0, target = 0;
        std::string account, op, address, outcome;
        mysqlUtil::ToInt(r[0], false, &id);
        mysqlUtil::ToInt(r[1], false, &at);
        mysqlUtil::ToInt(r[2], false, &actor);
        mysqlUtil::ToText(r[3], &account);
        mysqlUtil::ToText(r[4], &op);
        mysqlUtil::ToInt(r[5], false, &target);
        mysqlUtil::ToText(r[6], &address);
        mysqlUtil::ToText(r[7], &outcome);
        items.push_back(anyUtil::Map{
            {"id", Any::Signed(K::Int64, id)},
            {"at", Any::Signed(K::Int64, at)},
            {"actorId", Any::Signed(K::Int64, actor)},
            {"actorAccount", account},
            {"operation", op},
            {"targetId", Any::Signed(K::Int64, target)},
            {"address", address},
            {"outcome", outcome},
        });
    }
    return anyUtil::Map{{"Total", Any::Signed(K::Int64, total)}, {"Items", std::move(items)}};
}

}  // namespace admin
