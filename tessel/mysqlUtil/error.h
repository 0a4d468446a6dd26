// What a database call reports: nothing, a database error, a missing row, a lost server, a misuse.
#pragma once

#include <string>

namespace mysqlUtil {

enum class ErrorKind {
    None,
    Database,    // the server refused the statement (syntax, constraint, unknown table, ...)
    NotFound,    // a First... call matched no row
    Connection,  // the server cannot be reached: connect failed, or the connection was lost and
                 // could not be re-established; the statement's outcome is unknown
    Usage,       // the caller's mistake: malformed data-source name, wrong argument count, ...
};

class Error {
public:
    Error() = default;
    static Error Database(unsigned code, std::string sqlState, std::string message);
    static Error Connection(unsigned code, std::string sqlState, std::string message);
    static Error NotFound();
    static Error Usage(std::string message);

    explicit operator bool() const { return kind_ != ErrorKind::None; }
    ErrorKind Kind() const { return kind_; }
    /// A fault rather than an answer of the server: the database is out of reach.
    bool IsFault() const { return kind_ == ErrorKind::Connection; }
    bool IsNotFound() const { return kind_ == ErrorKind::NotFound; }
    /// The same error as a fault: for a caller that could get no connection at all, a refusal
    /// by the server (login, unknown database, too many connections) leaves it as unreachable.
    Error AsFault() const;
    /// A write whose connection was lost after it was sent: it may have taken effect or not.
    bool OutcomeUnknown() const { return outcomeUnknown_; }
    Error WithOutcomeUnknown() const;
    /// Server or client error number (0 for NotFound and Usage).
    unsigned Code() const { return code_; }
    const std::string& SqlState() const { return sqlState_; }
    /// "Error 1146 (42S02): Table 'x.y' doesn't exist", "record not found", ...
    std::string Text() const;

private:
    ErrorKind kind_ = ErrorKind::None;
    unsigned code_ = 0;
    std::string sqlState_;
    std::string message_;
    bool outcomeUnknown_ = false;
};

}  // namespace mysqlUtil
