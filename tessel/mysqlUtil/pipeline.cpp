#include "tessel/mysqlUtil/pipeline.h"

#include <errmsg.h>

#include "tessel/mysqlUtil/sessionState.h"

namespace mysqlUtil {

Pipeline::~Pipeline() {
    // The statements sent ahead run anyway; their answers are read so the connection can go back.
    while (!sent_.empty()) ReadNext(nullptr);
}

Error Pipeline::Exec(std::string_view sql, const Upcoming& upcoming, ExecResult* result) {
    // Only a caller that ran something other than what it promised gets here: the answers of
    // the statements it promised come first, so they are read and dropped.
    while (!sent_.empty() && sent_.front() != sql) ReadNext(nullptr);
    if (sent_.empty()) {
        if (Error e = SendFirst(sql)) return e;
    }
    SendAhead(upcoming);
    return ReadNext(result);
}

// As DB::Exec: a checked connection from the pool, and once more on a new connection when
// the text could not be sent, since then it cannot have run.
Error Pipeline::SendFirst(std::string_view sql) {
    for (int attempt = 0;; ++attempt) {
        // Without a connection the statement did not run, whatever the server said to the login.
        if (Error e = db_.Acquire(attempt > 0, true, &conn_)) return e.AsFault();
        // The statement has not run: a session that cannot be tracked is a fault, not its error.
        if (Error t = TrackSession(*conn_)) {
            db_.Release(std::move(conn_));
            if (t.IsFault() && attempt == 0) continue;
            return t.AsFault();
        }
        Error e = conn_->Send(sql);
        if (!e) {
            sent_.emplace_back(sql);
            bytes_ = sql.size();
            barrier_ = !MaySendAhead(sql);
            return {};
        }
        db_.Release(std::move(conn_));
        if (!e.IsFault() || attempt > 0 || e.Code() != CR_SERVER_GONE_ERROR) return e;
    }
}

void Pipeline::SendAhead(const Upcoming& upcoming) {
    if (!upcoming) return;
    while (sent_.size() <= kMaxAhead && !barrier_ && !dirty_ && !lost_ && !conn_->Broken() && bytes_ < kMaxBytes) {
        std::optional<std::string> next = upcoming(sent_.size() - 1, kMaxBytes - bytes_);
        if (!next) return;
        // Promised all the same: its own Exec sends it once the answers before it are in.
        if (!MaySendAhead(*next)) return;
        // Not sent: its own Exec finds the connection broken and starts on a new one.
        if (conn_->Send(*next)) return;
        bytes_ += next->size();
        sent_.push_back(std::move(*next));
    }
}

Error Pipeline::ReadNext(ExecResult* result) {
    Error e = lost_ ? lost_ : conn_->Read(result);
    if (!lost_ && !conn_->Broken()) CheckSession(sent_.front());
    if (!lost_ && conn_->Broken()) {
        // The statements behind it were sent; whether the server ran them is unknown.
        lost_ = e.IsFault() ? e
                            : Error::Unreachable(CR_SERVER_LOST, "HY000",
                                                "Lost connection to server with statements sent ahead");
    }
    bytes_ -= sent_.front().size();
    sent_.pop_front();
    if (sent_.empty()) Done();
    return e;
}

void Pipeline::CheckSession(std::string_view sql) {
    SessionChange change = ReadSessionChange(*conn_, sql);
    if (!change || dirty_) return;
    dirty_ = true;
    dirtyBy_ = FirstWords(sql);
    dirtyWhat_ = change.Describe();
}

void Pipeline::Done() {
    // Before the connection serves anything else, also another task's statements.
    if (dirty_ && !conn_->Broken()) {
        ResetSession(*conn_, db_.Config());
        if (onReset_) onReset_(dirtyBy_, dirtyWhat_);
    }
    dirty_ = barrier_ = false;
    lost_ = Error();
    bytes_ = 0;
    db_.Release(std::move(conn_));
}

}  // namespace mysqlUtil
