// printf-style formatting over any-values, with Go-like default forms for %v.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessel/anyUtil/any.h"

namespace fmtUtil {

using Args = std::vector<anyUtil::Any>;

/// Fills format's placeholders (%s %d %v %w %x %X %%) from args.
std::string Sprintf(std::string_view format, const Args& args);

/// The default text form of a value (what %v writes).
std::string Sprint(const anyUtil::Any& value);

/// Convenience: Format("x=%d", 5).
template <class... A>
std::string Format(std::string_view format, A&&... args) {
    return Sprintf(format, Args{anyUtil::Any(std::forward<A>(args))...});
}

}  // namespace fmtUtil
