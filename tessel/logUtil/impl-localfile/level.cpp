/*
 * Maps a level to its file-name text; the table order must match the numeric values of levelType.
 */
#include "tessel/logUtil/impl-localfile/level.h"

namespace localfile {
namespace {
constexpr std::string_view levels[kLevelCount] = {"info", "warn", "debug", "error", "fatal"};
}

std::string_view String(levelType lv) {
    int i = static_cast<int>(lv);
    return i >= 0 && i < kLevelCount ? levels[i] : std::string_view();
}

}  // namespace localfile
