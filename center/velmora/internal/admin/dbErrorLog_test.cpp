#include "center/velmora/internal/admin/dbErrorLog.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(DbErrorLog, OneLineASecondPerKindCountingTheOnesLeftOut) {
    admin::Folding f;
    auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    long folded = -1;
    struct Step {
        const char* key;
        std::chrono::milliseconds at;
        bool due;
        long folded;  // when due
    };
    const Step steps[] = {
        {"get#2013", 0ms, true, 0},      // the first of a kind at once
        {"get#2013", 10ms, false, 0},
        {"get#2013", 999ms, false, 0},
        {"login#2013", 500ms, true, 0},  // another kind has its own second
        {"get#2013", 1000ms, true, 2},   // a second after the last line, with the two left out
        {"get#2013", 1500ms, false, 0},
        {"get#2013", 5000ms, true, 1},
        {"get#2013", 6000ms, true, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at.count()) + " ms");
        folded = -1;
        EXPECT_EQ(f.Due(s.key, t0 + s.at, &folded), s.due);
        if (s.due) {
            EXPECT_EQ(folded, s.folded);
        }
    }
    EXPECT_EQ(admin::FoldedNote(0), "");
    EXPECT_EQ(admin::FoldedNote(3), "（上一条之后另有3次同类错误）");
}

}  // namespace
