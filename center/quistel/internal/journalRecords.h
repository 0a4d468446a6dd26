// Cutting a journal file back into its statements. Each record is "<sql>;\r\n"; a statement
// whose own text holds ";\r\n" cannot be told from two records by that alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace internal {

struct JournalRecord {
    std::string sql;
    /// The record as it stands in the file ("<sql>;\r\n", or the unterminated tail as it is).
    std::string raw;
    /// Cut at a ";\r\n" inside quotes, so pieces were joined back into one statement.
    bool joined = false;
    /// Cannot be cut cleanly: quotes still open at the end of the file, or bytes after the last
    /// ";\r\n" (a record cut short). Never run; kept in the file as it is.
    bool unclean = false;
};

/// Splits the text at each ";\r\n" that lies outside quoted text ('…', "…", `…`, with backslash
/// escapes) and comments (-- and # to the line end, /* … */), so a statement whose literal holds
/// ";\r\n" stays whole. Concatenating every raw gives the text back.
std::vector<JournalRecord> SplitJournal(std::string_view text);

}  // namespace internal
