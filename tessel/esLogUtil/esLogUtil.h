// The Elasticsearch log sink: every log line of the front becomes a record for the indexer.
#pragma once

#include <string_view>

#include "tessel/logUtil/logUtil.h"

namespace esLogUtil {

/// Hands a finished message to the sink; never blocks and never fails the caller.
void NormalLog(std::string_view logInfo, logUtil::LogType level);

}  // namespace esLogUtil
