/*
 * Builds errors by kind and derives new ones from them. The factories fill a default Error, while
 * AsFault, WithOutcomeUnknown and Prefixed change a copy and leave the original as it was. Text
 * joins the peer's number, state and message when read.
 */
#include "tessel/errorUtil/error.h"

namespace errorUtil {

Error Error::Refused(unsigned code, std::string state, std::string message) {
    Error e;
    e.kind_ = ErrorKind::Refused;
    e.code_ = code;
    e.state_ = std::move(state);
    e.message_ = std::move(message);
    return e;
}

Error Error::Unreachable(unsigned code, std::string state, std::string message) {
    Error e = Refused(code, std::move(state), std::move(message));
    e.kind_ = ErrorKind::Unreachable;
    return e;
}

Error Error::NotFound(std::string message) {
    Error e;
    e.kind_ = ErrorKind::NotFound;
    e.message_ = std::move(message);
    return e;
}

Error Error::Invalid(std::string message) {
    Error e;
    e.kind_ = ErrorKind::Invalid;
    e.message_ = std::move(message);
    return e;
}

Error Error::AsFault() const {
    Error e = *this;
    // NotFound, Invalid and an unset error keep their kind.
    if (e.kind_ == ErrorKind::Refused) e.kind_ = ErrorKind::Unreachable;
    return e;
}

Error Error::WithOutcomeUnknown() const {
    Error e = *this;
    e.outcomeUnknown_ = true;
    return e;
}

Error Error::Prefixed(std::string_view prefix) const {
    if (kind_ == ErrorKind::None) return *this;
    Error e = *this;
    e.message_ = std::string(prefix) + Text();
    // Text() has already put the number into the message; keeping the code would make a later
    // Text() print it again, in front of the prefix.
    e.code_ = 0;
    e.state_.clear();
    return e;
}

std::string Error::Text() const {
    if ((kind_ != ErrorKind::Refused && kind_ != ErrorKind::Unreachable) || code_ == 0) return message_;
    std::string s = "Error " + std::to_string(code_);
    if (!state_.empty()) s += " (" + state_ + ")";
    return s + ": " + message_;
}

}  // namespace errorUtil
