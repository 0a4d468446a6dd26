// One log record as the Elasticsearch sink keeps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace esLogUtil {

struct EsLog {
    std::string LogType;  // level name: "Info" ... "Fatal", "LogTypeDefault"
    std::string Message;
    std::string InnerId;  // the server group id
    std::chrono::system_clock::time_point CrTime;

    size_t Capacity() const { return Message.capacity(); }
};

}  // namespace esLogUtil
