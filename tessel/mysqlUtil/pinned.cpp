/*
 * Get takes a connection when none is held and returns that same one until it breaks or Drop gives
 * it up.
 */
#include "tessel/mysqlUtil/pinned.h"

#include "tessel/mysqlUtil/sessionState.h"

namespace mysqlUtil {

Error Pinned::Get(Conn** out) {
    if (conn_ && conn_->Broken()) Drop();
    if (!conn_) {
        if (Error e = db_.Acquire(false, true, &conn_)) return e.AsFault();
        if (Error t = TrackSession(*conn_)) {
            Drop();
            return t.AsFault();
        }
    }
    *out = conn_.get();
    return {};
}

void Pinned::Drop() {
    if (!conn_) return;
    // Marked before Release, which takes the connection away.
    conn_->MarkBroken();
    db_.Release(std::move(conn_));
}

}  // namespace mysqlUtil
