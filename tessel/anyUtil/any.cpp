/*
 * Maps each kind of Any to a type name for messages, through one switch that touches no state.
 */
#include "tessel/anyUtil/any.h"

namespace anyUtil {

// The results are string literals, so callers may keep the pointer and must not free it. With no
// default label, compilers can warn about a kind that is left out.
const char* KindName(Any::Kind k) {
    switch (k) {
        case Any::Kind::Null: return "<nil>";
        case Any::Kind::Bool: return "bool";
        case Any::Kind::Int: return "int";
        case Any::Kind::Int8: return "int8";
        case Any::Kind::Int16: return "int16";
        case Any::Kind::Int32: return "int32";
        case Any::Kind::Int64: return "int64";
        case Any::Kind::Uint: return "uint";
        case Any::Kind::Uint8: return "uint8";
        case Any::Kind::Uint16: return "uint16";
        case Any::Kind::Uint32: return "uint32";
        case Any::Kind::Uint64: return "uint64";
        case Any::Kind::Float32: return "float32";
        case Any::Kind::Float64: return "float64";
        case Any::Kind::String: return "string";
        case Any::Kind::Bytes: return "[]uint8";
        case Any::Kind::List: return "[]interface {}";
        case Any::Kind::Map: return "map[string]interface {}";
        case Any::Kind::Record: return "record";
    }
    // Reached when k holds a value outside the listed kinds, as after a bad cast.
    return "?";
}

}  // namespace anyUtil
