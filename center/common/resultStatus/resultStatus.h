// The fixed set of result statuses an API answer carries in its envelope's Code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace resultStatus {

using StatusCode = int64_t;

class ResultStatus {
public:
    constexpr ResultStatus(StatusCode code, std::string_view message) : code_(code), message_(message) {}

    constexpr StatusCode Code() const { return code_; }
    constexpr std::string_view Message() const { return message_; }
    constexpr bool IsSuccess() const;
    /// "Code:%d,Message:%s".
    std::string String() const;

private:
    StatusCode code_;
    std::string_view message_;
};

// Clients compare these codes as they stand: never renumber.
inline constexpr ResultStatus Success{0, "Success"};
inline constexpr ResultStatus ParamInValid{-4, "ParamInValid"};
inline constexpr ResultStatus ParamNotMatch{-5, "ParamNotMatch"};
inline constexpr ResultStatus OnlySupportPOST{-7, "OnlySupportPOST"};
inline constexpr ResultStatus APIDataError{-9, "APIDataError"};
inline constexpr ResultStatus IPForbid{-11, "IPForbid"};
inline constexpr ResultStatus NotSpecificMethod{-16, "NotSpecificMethod"};
inline constexpr ResultStatus NotLogin{-20, "NotLogin"};
inline constexpr ResultStatus DataError{-31, "DataError"};

constexpr bool ResultStatus::IsSuccess() const { return code_ == Success.Code(); }

}  // namespace resultStatus
