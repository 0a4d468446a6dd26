// One task's raw statements sent ahead on one connection. The server runs a connection's
// statements one after another in the order they arrive, so a task that already holds its next
// statements can send them before reading the current answer: the server goes from one to the
// next without waiting a round trip for each. Order and outcomes are as with DB::Exec.
// A statement sent ahead runs in the session the one before it leaves, so only statements that
// leave the session as they found it are sent behind another (see sessionState.h); after each
// answer the session is checked, and one that a statement changed is reset before anything
// else runs on the connection.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/mysqlUtil/conn.h"
#include "tessel/mysqlUtil/db.h"
#include "tessel/mysqlUtil/error.h"
#include "tessel/mysqlUtil/values.h"

namespace mysqlUtil {

class Pipeline {
public:
    /// The text of the i-th statement the task runs after the current one (0: the next), when
    /// it is known and at most maxBytes long. A text yielded is a promise: the task's next
    /// Exec calls run exactly these texts, in this order.
    using Upcoming = std::function<std::optional<std::string>(size_t i, size_t maxBytes)>;

    static constexpr size_t kMaxAhead = 8;
    // Unread statement text on the connection. While the server writes a long answer it reads
    // nothing, so what was sent behind it must fit in the sockets' buffers.
    static constexpr size_t kMaxBytes = 16 * 1024;

    /// Told when a statement changed its session: its first words and what the reset undid.
    using OnReset = std::function<void(const std::string& firstWords, const std::string& what)>;

    explicit Pipeline(DB& db, OnReset onReset = {}) : db_(db), onReset_(std::move(onReset)) {}
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    /// Runs sql unchanged over the text protocol, as DB::Exec does; the upcoming statements
    /// that fit are sent behind it first. No connection to be had is a fault, even when the
    /// server answered the login with a refusal.
    Error Exec(std::string_view sql, const Upcoming& upcoming, ExecResult* result = nullptr);

    DB& Handle() const { return db_; }
    /// Statements sent and not yet answered.
    size_t InFlight() const { return sent_.size(); }

private:
    Error SendFirst(std::string_view sql);
    void SendAhead(const Upcoming& upcoming);
    Error ReadNext(ExecResult* result);
    void CheckSession(std::string_view sql);
    void Done();

    DB& db_;
    OnReset onReset_;
    bool barrier_ = false;  // the statement in flight must be answered before the next is sent
    bool dirty_ = false;    // a statement in flight changed the session: reset once all are answered
    std::string dirtyBy_, dirtyWhat_;
    std::unique_ptr<Conn> conn_;   // held while statements are in flight
    std::deque<std::string> sent_;  // front: the one the server answers next
    size_t bytes_ = 0;
    Error lost_;  // set once the connection broke under statements still in flight
};

}  // namespace mysqlUtil
