/*
 * Checks the colour decision against a table of cases, passing the facts as arguments so that no
 * real terminal or environment variable matters.
 */
#include "tessel/debugUtil/debugUtil.h"

#include <gtest/gtest.h>

namespace {

TEST(DebugUtil, ColourOnlyOnAPlainTerminal) {
    struct Case {
        bool tty;
        const char* term;
        const char* noColor;
        bool want;
    };
    const Case cases[] = {
        {true, "xterm-256color", nullptr, true},
        {true, nullptr, "", true},      // NO_COLOR set but empty does not count
        {false, "xterm", nullptr, false},
        {true, "dumb", nullptr, false},
        {true, "xterm", "1", false},
    };
    // Null strings are shown as "-", because streaming a null char pointer is undefined.
    for (const auto& c : cases)
        EXPECT_EQ(debugUtil::ColorWanted(c.tty, c.term, c.noColor), c.want)
            << c.tty << " " << (c.term ? c.term : "-") << " " << (c.noColor ? c.noColor : "-");
}

}  // namespace
