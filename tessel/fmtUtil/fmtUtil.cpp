// Provisional: replaced by the full Go-compatible formatter.
#include "tessel/fmtUtil/fmtUtil.h"

#include <cstdio>

namespace fmtUtil {

// Scalars only: a kind that is neither listed here nor a signed or unsigned integer gives "?". Six
// significant digits of %g fit easily in the 64 bytes.
std::string Sprint(const anyUtil::Any& v) {
    using K = anyUtil::Any::Kind;
    switch (v.kind()) {
        case K::Null: return "<nil>";
        case K::Bool: return v.AsBool() ? "true" : "false";
        case K::String: case K::Bytes: return v.AsString();
        case K::Float32: case K::Float64: { char b[64]; std::snprintf(b, sizeof b, "%g", v.AsDouble()); return b; }
        default:
            if (v.IsSigned()) return std::to_string(v.AsInt());
            if (v.IsUnsigned()) return std::to_string(v.AsUint());
            return "?";
    }
}

// Takes the single character after '%' as the verb and lets Sprint choose the form from the
// value's kind. "%d-%s" with only 7 gives "7-%!s(MISSING)"; a '%' at the very end is copied.
std::string Sprintf(std::string_view format, const Args& args) {
    std::string out;
    size_t ai = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) { out += format[i]; continue; }
        char verb = format[++i];
        if (verb == '%') { out += '%'; continue; }
        out += ai < args.size() ? Sprint(args[ai++]) : std::string("%!") + verb + "(MISSING)";
    }
    return out;
}

}  // namespace fmtUtil
