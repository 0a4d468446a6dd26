// The one error value of the libraries and services, and the policy for when to use it.
//
// Errors that depend on the input or on a peer (a malformed body, a statement the database
// refuses, a broker that cannot be reached, a missing file) are values: a call returns an
// Error, or a Result<T> when it also has a value to give, and the caller decides. Faults (a
// broken invariant, memory exhausted, a library misused) are exceptions: nothing on the way
// catches them; the request or task where they happen catches them where it begins, logs them
// and goes on.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace errorUtil {

enum class ErrorKind {
    None,
    Refused,      // the peer or the system answered with an error (a statement refused, a command
                  // rejected, a file that cannot be opened, ...)
    NotFound,     // what was asked for does not exist (no matching row, ...)
    Unreachable,  // the peer cannot be reached: connect failed, or the connection was lost and
                  // could not be re-established; a request's outcome is unknown
    Invalid,      // the input or the caller's use is wrong: malformed data, wrong argument count, ...
};

/// Nothing (success) or an error of a kind, with the peer's code and text.
class Error {
public:
    Error() = default;
    /// The peer's refusal: its error number, its own class of the error (an SQL state), its text.
    static Error Refused(unsigned code, std::string state, std::string message);
    /// A refusal known only by its text ("open LOG/x.txt: permission denied", a server's error reply).
    static Error Refused(std::string message) { return Refused(0, {}, std::move(message)); }
    static Error Unreachable(unsigned code, std::string state, std::string message);
    static Error Unreachable(std::string message) { return Unreachable(0, {}, std::move(message)); }
    static Error NotFound(std::string message);
    static Error Invalid(std::string message);

    explicit operator bool() const { return kind_ != ErrorKind::None; }
    ErrorKind Kind() const { return kind_; }
    /// A fault rather than an answer of the peer: the peer is out of reach.
    bool IsFault() const { return kind_ == ErrorKind::Unreachable; }
    bool IsNotFound() const { return kind_ == ErrorKind::NotFound; }
    /// The same error as a fault: for a caller that could get no connection at all, a refusal
    /// by the peer (login, unknown database, too many connections) leaves it as unreachable.
    Error AsFault() const;
    /// A write whose connection was lost after it was sent: it may have taken effect or not.
    bool OutcomeUnknown() const { return outcomeUnknown_; }
    Error WithOutcomeUnknown() const;
    /// The same error told in a wider context: its text becomes prefix + Text() (a peer's number
    /// moves into the text), its kind and outcome stay. Nothing stays nothing.
    Error Prefixed(std::string_view prefix) const;
    /// The peer's error number (0 when it gave none).
    unsigned Code() const { return code_; }
    const std::string& SqlState() const { return state_; }
    /// "Error 1146 (42S02): Table 'x.y' doesn't exist" for a peer's numbered error, else the text.
    std::string Text() const;

    bool operator==(const Error&) const = default;

private:
    ErrorKind kind_ = ErrorKind::None;
    unsigned code_ = 0;
    std::string state_;
    std::string message_;
    bool outcomeUnknown_ = false;
};

/// A value or the error that stands in its place.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    /// err must be set.
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool Ok() const { return v_.index() == 0; }
    /// The error; an unset one when there is a value.
    const Error& Err() const {
        static const Error none;
        return Ok() ? none : std::get<1>(v_);
    }
    T& Value() & { return std::get<0>(v_); }
    const T& Value() const& { return std::get<0>(v_); }
    T&& Value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }

private:
    std::variant<T, Error> v_;
};

}  // namespace errorUtil
