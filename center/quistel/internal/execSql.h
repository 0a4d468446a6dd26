// The statement handler: runs each statement from the queues on the admin database.
#pragma once

#include <memory>
#include <string>

#include "center/common/rabbitmq/rabbitmq.h"
#include "tessel/errorUtil/error.h"
#include "tessel/mysqlUtil/pipeline.h"

namespace internal {

/// Runs the message's statement on the admin database, through pipeline (made on first use).
/// A database error is logged; a fault is logged and the statement journaled, as is a statement
/// over mq_max_message_bytes, which is not run; their messages are acknowledged only once the
/// journal holds them. Always reports success.
errorUtil::Error ExecSql(rabbitmq::Message& m, std::unique_ptr<mysqlUtil::Pipeline>& pipeline);

/// Over mq_max_message_bytes: not to be run, logged (without its text) for the journal.
bool TooLarge(const rabbitmq::Message& m);

/// ExecSql of one statement outside a consumer task, on a pipeline of its own.
errorUtil::Error ExecSql(const std::string& sql);

/// The handler of one queue's consumer task, by mq_queue_type: the statements of a classic or
/// quorum queue run through ExecSql; a stream's are applied exactly once (see streamApply.h).
std::unique_ptr<rabbitmq::QueueHandler> NewQueueHandler(const std::string& queue);

}  // namespace internal
