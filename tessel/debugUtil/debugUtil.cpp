/*
 * Println builds a whole line from colorObj and the formatted values, after checking an atomic
 * flag that may change at any time. colorObj has no such protection: Init writes it without a
 * lock, so it has to run before other threads print. Until then both sequences are empty and lines
 * come out plain.
 */
#include "tessel/debugUtil/debugUtil.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tessel/fmtUtil/fmtUtil.h"

namespace debugUtil {
namespace {

std::atomic<bool> isDebug{false};
const int foregroundColor = 35;  // magenta
const int code = 1;              // bold

// colorObj: the escape sequences, or empty when the console gets plain lines.
struct Color {
    std::string start;
    std::string reset;
};
Color colorObj;

}  // namespace

bool ColorWanted(bool isTerminal, const char* term, const char* noColor) {
    if (!isTerminal) return false;
    // A null term passes this check, so an unset TERM does not turn colour off.
    if (term && std::strcmp(term, "dumb") == 0) return false;
    if (noColor && *noColor) return false;
    return true;
}

void Init() {
    if (!ColorWanted(::isatty(STDOUT_FILENO) == 1, std::getenv("TERM"), std::getenv("NO_COLOR"))) {
        colorObj = {};
        return;
    }
    colorObj.start = "\x1b[" + std::to_string(foregroundColor) + ";" + std::to_string(code) + "m";
    colorObj.reset = "\x1b[0m";
}

void SetDebug(bool on) { isDebug.store(on, std::memory_order_relaxed); }
bool IsDebug() { return isDebug.load(std::memory_order_relaxed); }

void Println(const std::vector<anyUtil::Any>& values) {
    if (!IsDebug()) return;
    std::string line = colorObj.start;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) line += ' ';
        line += fmtUtil::Sprint(values[i]);
    }
    line += '\n';
    line += colorObj.reset;
    // One write under the stream lock keeps lines of different threads whole; the unlocked calls
    // are valid only while this lock is held.
    flockfile(stdout);
    fwrite_unlocked(line.data(), 1, line.size(), stdout);
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

}  // namespace debugUtil
