/*
 * Builds error values through factories and derives altered copies of them; AsFault and
 * WithOutcomeUnknown leave the original as it was. Text renders a value as one line for display.
 */
#include "tessel/mysqlUtil/error.h"

#include <utility>

namespace mysqlUtil {

Error Error::Database(unsigned code, std::string sqlState, std::string message) {
    Error e;
    e.kind_ = ErrorKind::Database;
    e.code_ = code;
    e.sqlState_ = std::move(sqlState);
    e.message_ = std::move(message);
    return e;
}

Error Error::Connection(unsigned code, std::string sqlState, std::string message) {
    Error e = Database(code, std::move(sqlState), std::move(message));
    e.kind_ = ErrorKind::Connection;
    return e;
}

Error Error::NotFound() {
    Error e;
    e.kind_ = ErrorKind::NotFound;
    e.message_ = "record not found";
    return e;
}

Error Error::Usage(std::string message) {
    Error e;
    e.kind_ = ErrorKind::Usage;
    e.message_ = std::move(message);
    return e;
}

// Only the Database kind changes; code, state and message stay, so Text reads the same before and
// after.
Error Error::AsFault() const {
    Error e = *this;
    if (e.kind_ == ErrorKind::Database) e.kind_ = ErrorKind::Connection;
    return e;
}

Error Error::WithOutcomeUnknown() const {
    Error e = *this;
    e.outcomeUnknown_ = true;
    return e;
}

// Code 1146 with state 42S02 gives "Error 1146 (42S02): " and the message; code 0 or another kind
// gives the message alone.
std::string Error::Text() const {
    if ((kind_ != ErrorKind::Database && kind_ != ErrorKind::Connection) || code_ == 0) return message_;
    std::string s = "Error " + std::to_string(code_);
    if (!sqlState_.empty()) s += " (" + sqlState_ + ")";
    return s + ": " + message_;
}

}  // namespace mysqlUtil
