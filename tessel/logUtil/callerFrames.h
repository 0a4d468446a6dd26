// Source positions of the calling frames, for fault reports.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace logUtil {

struct SourcePos {
    std::string file;
    size_t line = 0;
};

/// Positions of up to `count` frames above the caller of the function that calls this
/// (the first is that caller's caller), stopping at the first frame without a position.
std::vector<SourcePos> CallerPositions(size_t count);

}  // namespace logUtil
