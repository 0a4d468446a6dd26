#include "center/quistel/internal/journalRecords.h"

namespace internal {

std::vector<JournalRecord> SplitJournal(std::string_view text) {
    static constexpr std::string_view kEnd = ";\r\n";
    std::vector<JournalRecord> out;
    size_t start = 0;
    while (start < text.size()) {
        // One pass over the record's text with the lexical state that decides whether a
        // ";\r\n" ends it.
        char quote = 0;        // the open quote, 0 outside
        bool lineComment = false, blockComment = false;
        size_t cuts = 0;       // terminators passed over inside quotes or comments
        size_t end = std::string_view::npos;
        size_t firstCut = std::string_view::npos;
        for (size_t i = start; i < text.size(); ++i) {
            const bool atEnd = text.substr(i, kEnd.size()) == kEnd;
            const char c = text[i];
            if (quote) {
                if (atEnd && !cuts++) firstCut = i;
                if (c == '\\' && quote != '`') ++i;
                else if (c == quote) quote = 0;
            } else if (blockComment) {
                if (atEnd && !cuts++) firstCut = i;
                if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') blockComment = false, ++i;
            } else if (atEnd) {
                // Also inside a line comment: it would end at this line end anyway.
                end = i;
                break;
            } else if (lineComment) {
                if (c == '\n') lineComment = false;
            } else if (c == '\'' || c == '"' || c == '`') {
                quote = c;
            } else if (c == '#' || (c == '-' && i + 2 < text.size() && text[i + 1] == '-' &&
                                    (text[i + 2] == ' ' || text[i + 2] == '\t' || text[i + 2] == '\r' || text[i + 2] == '\n'))) {
                lineComment = true;
            } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
                blockComment = true, ++i;
            }
        }
        JournalRecord r;
        if (end == std::string_view::npos && firstCut != std::string_view::npos) {
            // Quotes that never close: only the text up to the first terminator is given up on,
            // the records after it are cut as usual.
            r.sql = std::string(text.substr(start, firstCut - start));
            r.raw = r.sql + std::string(kEnd);
            r.unclean = true;
            out.push_back(std::move(r));
            start = firstCut + kEnd.size();
            continue;
        }
        if (end == std::string_view::npos) {
            r.raw = std::string(text.substr(start));
            r.sql = r.raw;
            r.unclean = true;
            out.push_back(std::move(r));
            break;
        }
        r.sql = std::string(text.substr(start, end - start));
        r.raw = r.sql + std::string(kEnd);
        r.joined = cuts > 0;
        out.push_back(std::move(r));
        start = end + kEnd.size();
    }
    return out;
}

}  // namespace internal
