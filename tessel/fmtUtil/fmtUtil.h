// printf-style formatting over any-values with Go's fmt rules: verbs, flags, width,
// precision, default %v forms, and the %!verb(...) texts for bad verbs and arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessel/anyUtil/any.h"

namespace fmtUtil {

using Args = std::vector<anyUtil::Any>;

/// Fills format's placeholders (%s %d %v %x %X %q %t %c %b %o %e %f %g %T %%, flags,
/// width, precision) from args. %w is a bad verb here, as in Go's Sprintf.
std::string Sprintf(std::string_view format, const Args& args);

/// Like Sprintf, appending to out (no intermediate string).
void AppendSprintf(std::string& out, std::string_view format, const Args& args);
/// Like AppendSprintf over n values at args (callers that keep their values on the stack).
void AppendSprintfN(std::string& out, std::string_view format, const anyUtil::Any* args, size_t n);

/// The default text form of a value (what %v writes).
std::string Sprint(const anyUtil::Any& value);

/// Go's name of the value's type ("int", "string", "[]interface {}", "*Admin").
std::string TypeString(const anyUtil::Any& value);

/// Convenience: Format("x=%d", 5).
template <class... A>
std::string Format(std::string_view format, A&&... args) {
    return Sprintf(format, Args{anyUtil::Any(std::forward<A>(args))...});
}

}  // namespace fmtUtil
