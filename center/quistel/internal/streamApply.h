// A stream queue's statements applied exactly once: each message has a fixed offset in the
// stream, and the offset of the next one to apply is kept in the admin database, in a row per
// stream of the position table, written in the same transaction as the statements.
//
// Consecutive statements share one transaction (bounded by count and time), each in a savepoint
// of its own: one the database refuses is rolled back alone, logged and dropped. The position
// row is locked for the whole transaction, so two quistels on one stream still apply each
// statement once, in order. A statement that commits by itself or changes the session (anything
// but INSERT, UPDATE, DELETE, REPLACE) runs alone, under a named lock, its position written
// straight after it. A lost connection or an unreachable database holds the stream back: the
// open transaction is tried again after a back-off, from the position the database holds.
#pragma once

#include <memory>
#include <string>

#include "center/common/rabbitmq/rabbitmq.h"
#include "tessel/mysqlUtil/error.h"

namespace internal {

/// Start-up: creates the position table (mq_stream_position_table) in the admin database when
/// it is missing.
mysqlUtil::Error CreatePositionTable();

/// The handler of one stream's consumer task.
std::unique_ptr<rabbitmq::QueueHandler> NewStreamHandler(const std::string& queue);

}  // namespace internal
