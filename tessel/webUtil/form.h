// Form encoding and header-name rules shared by the post helpers.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace webUtil {

/// Field name to its single value; std::map keeps names in ascending byte order.
using FormData = std::map<std::string, std::string>;
/// Header name to its single value.
using Header = std::map<std::string, std::string>;

/// Percent-encodes one form name or value: letters, digits and -_.~ unchanged,
/// space as '+', every other byte as %XX in upper-case hex.
std::string QueryEscape(std::string_view s);

/// The application/x-www-form-urlencoded text of data: name=value pairs, sorted by name, joined by '&'.
std::string EncodeForm(const FormData& data);

/// Canonical header name: first letter and each letter after '-' upper case, the rest lower case.
/// A name holding anything but token characters is returned unchanged (and refused when sent).
std::string CanonicalHeaderKey(std::string_view name);

/// True when name is a non-empty HTTP token.
bool ValidHeaderName(std::string_view name);
/// True when value holds no CR, LF or NUL (which would split or end the header).
bool ValidHeaderValue(std::string_view value);

}  // namespace webUtil
