#include "center/common/resultStatus/resultStatus.h"

namespace resultStatus {

std::string ResultStatus::String() const {
    return "Code:" + std::to_string(code_) + ",Message:" + std::string(message_);
}

}  // namespace resultStatus
