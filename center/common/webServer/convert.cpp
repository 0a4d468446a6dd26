// Conversion of request values to the declared parameter types.
#include <cmath>
#include <cstdint>
#include <limits>
#include <typeinfo>

#include "center/common/webServer/registry.h"
#include "tessel/stringUtil/split.h"

namespace webServer {
namespace {

using anyUtil::Any;
using AK = Any::Kind;
using K = Type::Kind;

// Integer kinds do not count as numbers here; a conversion that takes one tests for that kind
// itself.
bool IsNumber(const Any& v) { return v.kind() == AK::Float64; }

// Truncation toward zero; numbers outside the target range (and NaN) give the
// "integer indefinite" value the x86 conversion gives.
int32_t Trunc32(double f) {
    // The bounds lie one outside the int32 range and are exclusive, because 2147483647.9 still
    // truncates to a value that fits. NaN fails both comparisons, so the negated test catches it
    // before the cast, which would be undefined.
    if (!(f > -2147483649.0 && f < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return int32_t(f);
}
int64_t Trunc64(double f) {
    // The lower bound is inclusive, since -2^63 is exactly a double and the next double below it
    // is already out of range.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
    return int64_t(f);
}
uint64_t TruncU64(double f) {
    // Negative values go through the signed conversion and wrap: -1 becomes 18446744073709551615.
    // NaN ends as 2^63.
    if (f < 9223372036854775808.0 || std::isnan(f)) return uint64_t(Trunc64(f));
    if (f < 18446744073709551616.0) return uint64_t(f);
    return uint64_t(1) << 63;
}

Any Signed(AK k, int64_t v) { return Any::Signed(k, v); }
Any Unsigned(AK k, uint64_t v) { return Any::Unsigned(k, v); }

// A list element; an element the rules do not accept gives the type's zero value.
Any ConvertElem(const Any& v, K t) {
    switch (t) {
        case K::Int: return Signed(AK::Int, v.kind() == AK::Int ? v.AsInt() : 0);
        case K::Bool: return Any(v.IsBool() && v.AsBool());
        // Cut to 32 bits first, then to the low 8: 300 gives 44, and 3e9, outside int32, gives 0.
        case K::Int8: return Signed(AK::Int8, IsNumber(v) ? int8_t(Trunc32(v.AsDouble())) : 0);
        case K::Uint: return Unsigned(AK::Uint, v.kind() == AK::Uint ? v.AsUint() : 0);
        case K::Int16: return Signed(AK::Int16, IsNumber(v) ? int16_t(Trunc32(v.AsDouble())) : 0);
        // A Float64 element gives 0 here, while ConvertParam truncates a Float64 given for a
        // single Int32.
        case K::Int32:
            if (v.kind() == AK::Int32) return Signed(AK::Int32, v.AsInt());
            if (v.kind() == AK::Uint16) return Signed(AK::Int32, int64_t(v.AsUint()));
            return Signed(AK::Int32, 0);
        case K::Int64:
            if (v.kind() == AK::Int64) return Signed(AK::Int64, v.AsInt());
            if (v.kind() == AK::Uint64) return Signed(AK::Int64, int64_t(v.AsUint()));
            // Text that does not parse becomes 0 within a list; as a single parameter it makes
            // ConvertParam refuse the value.
            if (v.IsString()) return Signed(AK::Int64, stringUtil::StringToInt64(v.AsString()).value_or(0));
            return Signed(AK::Int64, 0);
        case K::String: return Any(v.IsString() ? v.AsString() : std::string());
        case K::Uint64: return Unsigned(AK::Uint64, v.kind() == AK::Uint64 ? v.AsUint() : 0);
        case K::Uint16: return Unsigned(AK::Uint16, v.kind() == AK::Uint16 ? v.AsUint() : 0);
        case K::Uint32: return Unsigned(AK::Uint32, v.kind() == AK::Uint32 ? v.AsUint() : 0);
        case K::Float32: return Any::Float32(IsNumber(v) ? float(v.AsDouble()) : 0.0f);
        case K::Float64: return Any(IsNumber(v) ? v.AsDouble() : 0.0);
        default: return Any();
    }
}

// Must name the same kinds as the cases of ConvertElem: a kind added only here would fill the list
// with default Any values.
bool IsListElem(K k) {
    switch (k) {
        case K::Int: case K::Bool: case K::Int8: case K::Uint: case K::Int16: case K::Int32: case K::Int64:
        case K::String: case K::Uint64: case K::Uint16: case K::Uint32: case K::Float32: case K::Float64:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Each case either returns the converted value or breaks out to the nullopt at the end, which
// means the value does not fit the declared type. Only the outer kind can cause a refusal for a
// list; an unsuitable element inside it is replaced by zero.
std::optional<Any> ConvertParam(const Any& v, const Type& t) {
    switch (t.kind) {
        case K::Bool:
            if (v.IsBool()) return v;
            break;
        case K::Int:
            if (v.kind() == AK::Int) return v;
            break;
        case K::Int8:
            if (IsNumber(v)) return Signed(AK::Int8, int8_t(Trunc32(v.AsDouble())));
            break;
        case K::Int16:
            if (IsNumber(v)) return Signed(AK::Int16, int16_t(Trunc32(v.AsDouble())));
            break;
        case K::Int32:
            if (v.kind() == AK::Int32) return v;
            if (IsNumber(v)) return Signed(AK::Int32, Trunc32(v.AsDouble()));
            break;
        case K::Int64:
            if (v.kind() == AK::Int64) return v;
            // Values above the int64 maximum wrap: 18446744073709551615 becomes -1.
            if (v.kind() == AK::Uint64) return Signed(AK::Int64, int64_t(v.AsUint()));
            if (v.IsString()) {
                if (auto n = stringUtil::StringToInt64(v.AsString())) return Signed(AK::Int64, *n);
                // Leaves the switch, so text that is not a number is refused and not read as 0.
                break;
            }
            if (IsNumber(v)) return Signed(AK::Int64, Trunc64(v.AsDouble()));
            break;
        case K::Uint:
            if (IsNumber(v)) return Unsigned(AK::Uint, TruncU64(v.AsDouble()));
            break;
        case K::Uint8:
            if (v.kind() == AK::Uint8) return v;
            break;
        case K::Uint16:
            if (v.kind() == AK::Uint16) return v;
            break;
        case K::Uint32:
            // Goes through 64 bits so that 3000000000 survives, which Trunc32 would turn into the
            // int32 minimum. Only the low 32 bits are kept: -1 gives 4294967295 and 4294967296
            // gives 0.
            if (IsNumber(v)) return Unsigned(AK::Uint32, uint32_t(uint64_t(Trunc64(v.AsDouble()))));
            break;
        case K::Uint64:
            if (IsNumber(v)) return Unsigned(AK::Uint64, TruncU64(v.AsDouble()));
            break;
        case K::Float32:
            if (IsNumber(v)) return Any::Float32(float(v.AsDouble()));
            break;
        case K::Float64:
            if (IsNumber(v)) return v;
            break;
        case K::String:
            if (v.IsString()) return v;
            break;
        case K::Record:
            // The record's type must equal the declared one, and a declaration without a record
            // type accepts no record.
            if (v.IsRecord() && t.record && typeid(*v.AsRecord()) == *t.record) return v;
            break;
        case K::Bytes:
            // The string's bytes are handed on as they are; no text encoding is undone here.
            if (v.IsString()) return Any::Bytes(v.AsString());
            break;
        case K::List:
            // The element kind is checked before the elements, so even an empty list is refused
            // when its declared element kind is unsupported.
            if (v.IsList() && IsListElem(t.elem)) {
                anyUtil::List out;
                out.reserve(v.AsList().size());
                for (const Any& e : v.AsList()) out.push_back(ConvertElem(e, t.elem));
                return Any(std::move(out));
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace webServer
