/*
 * Sends the statements of journal files again, record by record, to the admin database or to a
 * RabbitMQ queue, and leaves in each file those that did not go. ReplayCommand opens one Target
 * for the whole run and passes every file to replayFile, which locks it, splits it into records,
 * sends them in order and then swaps in a copy holding the rest. The lock is held from before the
 * read until after the rewrite, so two replays of one file take turns. A lost target or a signal
 * stops the sending for the remaining files too. A dry run opens no target and changes no file.
 */
#include "center/quistel/replay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/rabbitmq/session.h"
#include "center/common/rabbitmq/uri.h"
#include "center/quistel/internal/journalRecords.h"
#include "tessel/mysqlUtil/db.h"
#include "tessel/mysqlUtil/dsn.h"
#include "tessel/stdLogUtil/stdLogUtil.h"
#include "tessel/stringUtil/forLog.h"

namespace quistel {
namespace {

// The handler does nothing but set this flag, as little else is allowed inside a signal handler;
// the send loop and the wait for a file lock look at it.
volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

// Where the statements go.
class Target {
public:
    // Decides what happens to the record and to the run: Went drops it from the file, Refused
    // keeps it and goes on with the next, Lost keeps it and ends the sending for all files.
    enum class Outcome { Went, Refused, Lost };
    virtual ~Target() = default;
    virtual Outcome Send(const std::string& sql, std::string& reason) = 0;
    virtual const char* Done() const = 0;  // "ran", "published"
};

class Database : public Target {
public:
    explicit Database(std::unique_ptr<mysqlUtil::DB> db) : db_(std::move(db)) {}
    Outcome Send(const std::string& sql, std::string& reason) override {
        mysqlUtil::Error err = db_->Exec(sql);
        if (!err) return Outcome::Went;
        reason = err.Text();
        // A lost connection leaves the statement's fate open: it stays, and so does the rest.
        return err.IsFault() ? Outcome::Lost : Outcome::Refused;
    }
    const char* Done() const override { return "ran"; }

private:
    std::unique_ptr<mysqlUtil::DB> db_;
};

class Queue : public Target {
public:
    Queue(std::unique_ptr<rabbitmq::Session> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}
    Outcome Send(const std::string& sql, std::string& reason) override {
        rabbitmq::Session::Error err = s_->PublishConfirmed(name_, sql);
        if (!err) return Outcome::Went;
        reason = err.Text();
        // A refusal concerns this one message only while the channel is still open; with the
        // channel closed or a fault reported, the next publish could not go either, so the run has
        // to stop.
        return s_->ChannelOpen() && !err.IsFault() ? Outcome::Refused : Outcome::Lost;
    }
    const char* Done() const override { return "published"; }

private:
    std::unique_ptr<rabbitmq::Session> s_;
    std::string name_;
};

int fail(const std::string& msg) {
    std::fprintf(stderr, "replay: %s\n", msg.c_str());
    return 1;
}

// Returns null with why filled in when there is nowhere to send to. The test is for the presence
// of a queue number, not its value, so queue 0 is a queue like the others.
std::unique_ptr<Target> openTarget(const ReplayOptions& o, std::string& why) {
    if (!o.queue) {
        const std::string& dsn = configYaml::DbConfigObj().GetAdminConfig().ConnectionString;
        if (dsn.empty()) {
            why = "admin_db has no connection_string in " + configYaml::ConfigPath();
            return nullptr;
        }
        // A handle of its own: main calls replay before connection::Init, so the shared store
        // connections are not set up here.
        std::unique_ptr<mysqlUtil::DB> db;
        if (mysqlUtil::Error err = mysqlUtil::DB::Open(dsn, mysqlUtil::PoolOptions{}, &db)) {
            why = "admin_db: " + mysqlUtil::MaskDsn(dsn) + ": " + err.Text();
            return nullptr;
        }
        return std::make_unique<Database>(std::move(db));
    }
    if (auto err = configYaml::CheckQuistelSettings()) {
        why = err.Text();
        return nullptr;
    }
    const auto& r = configYaml::ConfigYaml().Root;
    const std::vector<int64_t>& nums = configYaml::GetDBNum();
    if (std::find(nums.begin(), nums.end(), *o.queue) == nums.end()) {
        why = "--queue " + std::to_string(*o.queue) + ": db_config.db_num does not list it, so no quistel consumes that queue";
        return nullptr;
    }
    const std::string name = rabbitmq::QueueName(r.RabbitMQName, *o.queue);
    rabbitmq::Timing timing;
    timing.heartbeatSeconds = 0;  // nothing reads between publishes
    std::string reasons;
    const auto nodes = rabbitmq::ParseURIList(r.RabbitMQAddress);  // valid: checked above
    // The nodes are tried in the listed order and the first to pass all four steps takes the whole
    // run. A node that fails any step adds its reason, so the final message names each of them.
    for (const rabbitmq::Endpoint& ep : *nodes) {
        auto s = std::make_unique<rabbitmq::Session>(timing);
        rabbitmq::Session::Error err = s->Connect(ep, r.RabbitmqCaFile);
        if (!err) err = s->OpenChannel();
        // RabbitMQ refuses to declare an existing queue again with another type, so the type must
        // come from the same setting the consumers use.
        if (!err) err = s->DeclareQueue(name, configYaml::MqQueueType() == "quorum");
        if (!err) err = s->ConfirmSelect();
        if (!err) return std::make_unique<Queue>(std::move(s), name);
        reasons += (reasons.empty() ? "" : "; ") + ep.masked + ": " + err.Text();
    }
    why = "rabbitmq_address: " + reasons;
    return nullptr;
}

std::string show(const std::string& sql) { return stringUtil::ForLog(sql, 200); }

// Call it straight after the failing call: a later one, even close, may overwrite errno.
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// Makes a rename or unlink in the directory of path last through a crash. Best effort: a failure
// is not reported, as the change itself is already made. A bare file name has an empty parent,
// hence ".".
void syncDir(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The file opened and locked, still under its name (another replay may have replaced or
// removed it while this one waited). -1 with gone set when the name no longer exists.
int openLocked(const std::string& path, bool& gone, std::error_code& ec) {
    gone = false;
    for (bool first = true;; first = false) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ec = lastError();
            // A name missing at the first try is an ordinary error, such as a mistyped path. Only
            // after a lock was held on a file that had lost its name does it mean that another
            // replay finished the job.
            gone = !first && errno == ENOENT;
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                ec = lastError();
                ::close(fd);
                return -1;
            }
            std::printf("%s: another replay holds it; waiting\n", path.c_str());
            // The wait below can be long, and buffered output would hide the reason for it.
            std::fflush(stdout);
            int rc;
            // The handlers are set without SA_RESTART, so a signal breaks the wait with EINTR.
            // With g_stop set the loop ends, and the file is reported as one that cannot be
            // opened.
            while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR && !g_stop) {
            }
            if (rc != 0) {
                ec = lastError();
                ::close(fd);
                return -1;
            }
        }
        // The lock belongs to the inode, not to the name. If the earlier holder renamed a new copy
        // over the path, this descriptor locks the old contents, whose statements may have gone
        // already; device and inode then differ and the loop opens the name again.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
}

std::error_code readAll(int fd, std::string& out) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        if (n == 0) return {};
        out.append(buf, size_t(n));
    }
}

// What stays replaces the file: a temporary copy beside it, synced, renamed over it; nothing
// staying removes it.
std::error_code rewrite(const std::string& path, int lockedFd, const std::string& kept) {
    if (kept.empty()) {
        if (::unlink(path.c_str()) != 0) return lastError();
        syncDir(path);
        return {};
    }
    struct stat st;
    if (::fstat(lockedFd, &st) != 0) return lastError();
    // Beside the original, so that the rename stays within one file system and replaces the file
    // in one step. For a.txt and process 412 the copy is a.txt.replay-412; O_EXCL makes a leftover
    // of that name an error instead of overwriting it.
    const std::string tmp = path + ".replay-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (fd < 0) return lastError();
    std::error_code ec;
    // A write may take only part: of 10000 bytes it may accept 4096, and the next round offers the
    // other 5904. A return of 0 counts as an error, or the loop would never end.
    for (size_t off = 0; off < kept.size() && !ec;) {
        ssize_t n = ::write(fd, kept.data() + off, kept.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ec = n < 0 ? lastError() : std::make_error_code(std::errc::no_space_on_device);
        else off += size_t(n);
    }
    // The data must be on disk before the rename, or a crash could leave the name pointing at an
    // incomplete file. The first error is the one kept, and any error leaves the original in
    // place.
    if (!ec && ::fsync(fd) != 0) ec = lastError();
    if (::close(fd) != 0 && !ec) ec = lastError();
    if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = lastError();
    if (ec) {
        ::unlink(tmp.c_str());
        return ec;
    }
    syncDir(path);
    return {};
}

// Used once per file and once for the run; the two flags are set only on the run's copy. Each
// record is counted in exactly one of the five numbers.
struct Totals {
    size_t went = 0, refused = 0, unclean = 0, notTried = 0, listed = 0;
    bool failed = false;  // a file that could not be read or rewritten
    bool lost = false;    // the target went away: the rest is not tried
};

// The target is null in a dry run and must not be touched there. A file that cannot be opened or
// read marks the run as failed, and the next file still gets its turn.
void replayFile(const std::string& path, const ReplayOptions& o, Target* target, Totals& all) {
    bool gone = false;
    std::error_code ec;
    int fd = openLocked(path, gone, ec);
    if (fd < 0) {
        if (gone) {
            std::printf("%s: removed by another replay meanwhile; nothing left\n", path.c_str());
            return;
        }
        std::printf("%s: cannot open: %s\n", path.c_str(), ec.message().c_str());
        all.failed = true;
        return;
    }
    std::string text;
    if ((ec = readAll(fd, text))) {
        std::printf("%s: cannot read: %s\n", path.c_str(), ec.message().c_str());
        all.failed = true;
        ::close(fd);
        return;
    }
    std::vector<internal::JournalRecord> records = internal::SplitJournal(text);
    std::string kept;
    Totals t;
    for (size_t i = 0; i < records.size(); ++i) {
        const internal::JournalRecord& r = records[i];
        // The number is the record's place in the file, from 1, not a text line: "a.txt:3: " is
        // the third record.
        const std::string at = path + ":" + std::to_string(i + 1) + ": ";
        if (r.unclean) {
            ++t.unclean;
            // It is raw that goes back, not sql, so that the record keeps its own ending and the
            // file can be split again.
            kept += r.raw;
            std::printf("%scannot be cut cleanly (%s), kept: %s\n", at.c_str(),
                        r.raw.size() >= 3 && r.raw.compare(r.raw.size() - 3, 3, ";\r\n") == 0
                                ? "quotes open at a \";\\r\\n\" that never close"
                                : "no \";\\r\\n\" after it: a record cut short",
                        show(r.sql).c_str());
            continue;
        }
        const char* note = r.joined ? " (holds \";\\r\\n\" inside quotes or a comment: kept as one statement)" : "";
        if (o.dryRun) {
            ++t.listed;
            std::printf("%swould %s%s: %s\n", at.c_str(), o.queue ? "publish" : "run", note, show(r.sql).c_str());
            continue;
        }
        // Records after the stop are still walked through, since whatever is missing from kept
        // disappears from the file at the rewrite.
        if (all.lost || g_stop) {
            ++t.notTried;
            kept += r.raw;
            continue;
        }
        std::string reason;
        switch (target->Send(r.sql, reason)) {
            case Target::Outcome::Went:
                ++t.went;
                std::printf("%s%s%s: %s\n", at.c_str(), target->Done(), note, show(r.sql).c_str());
                break;
            case Target::Outcome::Refused:
                ++t.refused;
                kept += r.raw;
                std::printf("%srefused%s: %s: %s\n", at.c_str(), note, show(r.sql).c_str(), show(reason).c_str());
                break;
            case Target::Outcome::Lost:
                // Counted with those not tried, although its sending had begun.
                ++t.notTried;
                all.lost = true;
                kept += r.raw;
                std::printf("%sfailed, kept with the rest: %s: %s\n", at.c_str(), show(r.sql).c_str(),
                            show(reason).c_str());
                break;
        }
    }
    if (o.dryRun) {
        std::printf("%s: %zu statements, %zu cannot be cut cleanly (dry run: nothing done)\n", path.c_str(), t.listed,
                    t.unclean);
    } else {
        // With nothing gone, kept would only repeat the file, so it is left untouched.
        if (t.went > 0 && (ec = rewrite(path, fd, kept))) {
            // The statements that went are still in the file: a later replay runs them again.
            std::printf("%s: cannot rewrite: %s; the %zu statements that went are still in it\n", path.c_str(),
                        ec.message().c_str(), t.went);
            all.failed = true;
        }
        const size_t left = t.refused + t.unclean + t.notTried;
        std::printf("%s: %zu %s, %zu refused, %zu cannot be cut cleanly, %zu not tried; %s\n", path.c_str(), t.went,
                    target->Done(), t.refused, t.unclean, t.notTried,
                    left == 0 ? "file removed" : (std::to_string(left) + " left in the file").c_str());
    }
    std::fflush(stdout);
    ::close(fd);  // the lock ends with it
    all.went += t.went, all.refused += t.refused, all.unclean += t.unclean, all.notTried += t.notTried;
    all.listed += t.listed;
}

}  // namespace

int ReplayCommand(const ReplayOptions& o) {
    // Settings as start-up reads them; an unreadable or invalid file ends here with its message.
    configYaml::Init();
    // Opened before any journal file is locked, so an unreachable target ends the command with the
    // files as they were.
    std::unique_ptr<Target> target;
    if (!o.dryRun) {
        std::string why;
        target = openTarget(o, why);
        if (!target) return fail(why);
    }
    // Ctrl-C or SIGTERM: the statement under way finishes, the rest stays in the files.
    struct sigaction sa {};
    // The other fields stay zero; adding SA_RESTART to the flags would make the lock wait in
    // openLocked resume after Ctrl-C.
    sa.sa_handler = onStop;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    Totals all;
    for (const std::string& f : o.files) replayFile(f, o, target.get(), all);
    if (o.dryRun) {
        std::printf("replay: %zu statements in %zu files, %zu cannot be cut cleanly (dry run)\n", all.listed,
                    o.files.size(), all.unclean);
        // In a dry run, records that cannot be cut do not change the exit status; only a file that
        // could not be read does.
        return all.failed ? 1 : 0;
    }
    std::printf("replay: %zu %s, %zu refused, %zu cannot be cut cleanly, %zu not tried%s\n", all.went,
                target->Done(), all.refused, all.unclean, all.notTried,
                g_stop ? " (stopped by a signal)" : all.lost ? " (lost the connection)" : "");
    // Status 0 means that nothing was left behind: 10 statements run and 1 refused give 1.
    const bool everything = !all.failed && all.refused == 0 && all.unclean == 0 && all.notTried == 0;
    return everything ? 0 : 1;
}

}  // namespace quistel
