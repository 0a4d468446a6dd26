/*
 * Runs SplitJournal over a table of journal texts and compares the statement and flags of each
 * record with the expected ones. It then joins the raw pieces and requires the input back byte for
 * byte, so no case may lose or invent text, even where a record is unclean.
 */
#include "center/quistel/internal/journalRecords.h"

#include <gtest/gtest.h>

namespace internal {
namespace {

// The defaults describe a cleanly cut record, so such a row gives only its text.
struct Want {
    std::string sql;
    bool joined = false;
    bool unclean = false;
};

TEST(SplitJournal, CutsAtTerminatorsOutsideQuotesAndComments) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Want> want;
    };
    // In "quote never closed" the scan reaches the end still inside the quote, so it falls back to
    // the first terminator, at offset 4: "A 'x" is unclean, and cutting resumes at offset 7 with
    // no quote open, giving B and C.
    const Case cases[] = {
        {"empty", "", {}},
        {"plain", "A;\r\nB;\r\n", {{"A"}, {"B"}}},
        {"a statement that ended with a semicolon", "A;;\r\n", {{"A;"}}},
        {"line breaks inside", "UPDATE t\r\nSET a=1;\r\n", {{"UPDATE t\r\nSET a=1"}}},
        {"inside single quotes", "I ('x;\r\ny');\r\nB;\r\n", {{"I ('x;\r\ny')", true}, {"B"}}},
        {"inside double and back quotes", "I (\"x;\r\n\");\r\nS `a;\r\nb`;\r\n", {{"I (\"x;\r\n\")", true}, {"S `a;\r\nb`", true}}},
        {"escaped and doubled quotes", "I ('it\\'s;\r\n', 'a''b');\r\nB;\r\n", {{"I ('it\\'s;\r\n', 'a''b')", true}, {"B"}}},
        {"a quote in a line comment", "A -- it's\nWHERE 1;\r\nB;\r\n", {{"A -- it's\nWHERE 1"}, {"B"}}},
        {"a statement ending in a line comment", "A -- note;\r\nB;\r\n", {{"A -- note"}, {"B"}}},
        {"inside a block comment", "A /* x;\r\n' */;\r\nB;\r\n", {{"A /* x;\r\n' */", true}, {"B"}}},
        // Only the record with the quote that never closes is given up on.
        {"quote never closed", "A 'x;\r\nB;\r\nC;\r\n", {{"A 'x", false, true}, {"B"}, {"C"}}},
        {"cut short at the end", "A;\r\nB (1", {{"A"}, {"B (1", false, true}}},
        {"lone carriage return", "A;\rB;\r\n", {{"A;\rB"}}},
    };
    for (const Case& c : cases) {
        std::vector<JournalRecord> got = SplitJournal(c.text);
        // Must stop the test on a mismatch: the loop below indexes want by got's size.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        std::string raw;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].sql, c.want[i].sql) << c.name << " #" << i;
            EXPECT_EQ(got[i].joined, c.want[i].joined) << c.name << " #" << i;
            EXPECT_EQ(got[i].unclean, c.want[i].unclean) << c.name << " #" << i;
            raw += got[i].raw;
        }
        EXPECT_EQ(raw, c.text) << c.name << ": the records put together give the file back";
    }
}

}  // namespace
}  // namespace internal
