// JSON for the web API: request bodies into any-values, any-values into the exact wire form
// clients parse (Go encoding/json compatible: sorted map keys, HTML-safe escapes, shortest floats).
#pragma once

#include <string>
#include <string_view>

#include "tessel/anyUtil/any.h"
#include "tessel/errorUtil/error.h"

namespace jsonUtil {

/// Deepest nesting a decoded document may have; deeper input is an error, never a stack overflow.
/// Every later walk of a decoded value (masking and formatting for the logs, conversion, encoding,
/// destruction) recurses once per level on a request fiber's 512 KiB stack; under AddressSanitizer
/// a level of the masking and formatting walks takes close to 2 KiB, so 512 levels overflowed it.
/// 128 keeps the deepest walk under half the stack in every build, far beyond any API parameter.
inline constexpr int kMaxDepth = 128;

/// Decodes data as one JSON array into out (numbers as float64, objects as maps).
/// "null" gives an empty list. A body that is no such array is Invalid.
errorUtil::Error DecodeArray(std::string_view data, anyUtil::List& out);

/// Appends the JSON form of v to out. A value JSON cannot express (non-finite float) is Invalid;
/// out then holds a partial text the caller must drop.
errorUtil::Error Append(std::string& out, const anyUtil::Any& v);

/// Appends s as a JSON string literal: \" \\ \b \f \n \r \t, other controls as \u00xx,
/// < > & U+2028 U+2029 as \u escapes, each invalid UTF-8 byte as \ufffd.
void AppendString(std::string& out, std::string_view s);

/// Appends a float in the shortest form that reads back exactly: plain decimal for
/// 1e-6 <= |f| < 1e21, exponent form (1e+21, 1e-7) outside. bits is 32 or 64.
void AppendFloat(std::string& out, double f, int bits);

}  // namespace jsonUtil
