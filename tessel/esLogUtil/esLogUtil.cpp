// Provisional: no indexer is attached, so the hand-off does nothing.
#include "tessel/esLogUtil/esLogUtil.h"

namespace esLogUtil {
void NormalLog(std::string_view, logUtil::LogType) {}
}  // namespace esLogUtil
