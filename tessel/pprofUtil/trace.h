// Collection of request spans for the trace page (package-internal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pprofUtil {

/// Collects the spans that begin and end while it lives; only one exists at a time
/// (the caller holds the ProfileSlot).
class TraceCollection {
public:
    TraceCollection();
    ~TraceCollection();
    TraceCollection(const TraceCollection&) = delete;
    TraceCollection& operator=(const TraceCollection&) = delete;

    /// Stops collecting and returns the spans as Chrome trace-event JSON.
    std::string Finish();

private:
    uint64_t generation_;
    bool finished_ = false;
};

/// Text with every invalid UTF-8 sequence replaced by U+FFFD, so it can go into JSON.
std::string ValidUtf8(std::string_view text);

}  // namespace pprofUtil
