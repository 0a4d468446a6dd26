// Per-kind dispatch of one argument (Go's printArg and printValue).
#include <cstdio>

#include "tessel/fmtUtil/fmtUtil.h"
#include "tessel/fmtUtil/printer.h"

namespace fmtUtil::detail {

using K = anyUtil::Any::Kind;

// Settles what concerns the argument as a whole (null, %T, %p, %w) and hands the rest to
// printValue at depth 0. These tests sit here and not in printValue because that also runs for
// elements, where %T or %p would be applied to each one in turn. Null must come first, since the
// cases after it ask for the type or the address of a real value.
void Printer::printArg(const anyUtil::Any& arg, char32_t verb) {
    arg_ = &arg;
    if (arg.IsNull()) {
        if (verb == 'T' || verb == 'v') pad("<nil>");
        else badVerb(verb);
        return;
    }
    if (verb == 'T') {
        // Goes through fmtS, not straight to buf, so that the flags in f apply to the type name
        // too.
        fmtS(TypeString(arg));
        return;
    }
    if (verb == 'p') {
        // Only references have addresses.
        if (arg.IsRecord() || arg.IsList() || arg.IsMap()) {
            // For a record this is the address of the object behind the reference; for a list or
            // map it is that of the container AsList or AsMap returns.
            const void* p = arg.IsRecord() ? static_cast<const void*>(arg.AsRecord().get())
                          : arg.IsList()   ? static_cast<const void*>(&arg.AsList())
                                           : static_cast<const void*>(&arg.AsMap());
            fmtPointer(p, verb);
        } else {
            badVerb(verb);
        }
        return;
    }
    // Go's Sprintf wraps no errors: %w on a composite value is refused as a whole.
    if (verb == 'w' && (arg.IsList() || arg.IsMap() || arg.IsRecord())) {
        // Passed on, the verb would be refused element by element, and a list of two strings would
        // carry two reports instead of one.
        badVerb(verb);
        return;
    }
    printValue(arg, verb, 0);
}

// Recurses through lists, maps and records with the same verb and flags. A width therefore applies
// to each element, while brackets, spaces and colons go to buf unpadded.
void Printer::printValue(const anyUtil::Any& v, char32_t verb, int depth) {
    // Moved on at each level so that badVerb names the value that refused the verb: a list of
    // strings under %d reports each string, not the list.
    arg_ = &v;
    switch (v.kind()) {
        case K::Null:
            // A nil element of a list or map.
            if (depth > 0) pad("<nil>");
            else if (verb == 'v') pad("<nil>");
            else badVerb(verb);
            return;
        case K::Bool: fmtBool(v.AsBool(), verb); return;
        case K::Int: case K::Int8: case K::Int16: case K::Int32: case K::Int64:
            // The cast keeps the two's complement bits, so -1 arrives as 0xFFFFFFFFFFFFFFFF;
            // isSigned is what marks it as negative.
            fmtIntegerVerb(uint64_t(v.AsInt()), true, verb);
            return;
        case K::Uint: case K::Uint8: case K::Uint16: case K::Uint32: case K::Uint64:
            fmtIntegerVerb(v.AsUint(), false, verb);
            return;
        case K::Float32: fmtFloatVerb(v.AsDouble(), 32, verb); return;
        case K::Float64: fmtFloatVerb(v.AsDouble(), 64, verb); return;
        case K::String: fmtStringVerb(v.AsString(), verb); return;
        case K::Bytes: fmtBytesVerb(v.AsString(), verb, depth); return;
        case K::List: {
            buf += '[';
            const auto& l = v.AsList();
            for (size_t i = 0; i < l.size(); ++i) {
                if (i > 0) buf += ' ';
                printValue(l[i], verb, depth + 1);
            }
            buf += ']';
            return;
        }
        case K::Map: {
            buf += "map[";
            bool first = true;
            for (const auto& [key, val] : v.AsMap()) {  // std::map: keys already sorted by bytes
                if (!first) buf += ' ';
                first = false;
                // arg_ points at this local while the key prints. Printing val right after moves
                // arg_ away before k is destroyed, so keep that order.
                anyUtil::Any k(key);
                printValue(k, verb, depth + 1);
                buf += ':';
                printValue(val, verb, depth + 1);
            }
            buf += ']';
            return;
        }
        case K::Record:
            // A reference prints as &{...} at the top and as an address inside another value.
            if (depth == 0) {
                buf += '&';
                // The depth is now above 0, so a record held by this one, directly or through a
                // list or map, prints as an address. That also ends the recursion when two records
                // refer to each other.
                fmtRecord(*v.AsRecord(), verb, depth + 1);
            } else {
                fmtPointer(v.AsRecord().get(), verb);
            }
            return;
    }
}

void Printer::fmtRecord(const anyUtil::Record& r, char32_t verb, int depth) {
    buf += '{';
    auto fields = r.Fields();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) buf += ' ';
        // Set by "%+v" only; without it the values stand alone, separated by spaces.
        if (f.plusV) {
            buf += fields[i].first;
            buf += ':';
        }
        printValue(fields[i].second, verb, depth + 1);
    }
    buf += '}';
}

// Writes %!verb(type=value) for the value in arg_, or %!verb(<nil>) when there is none or it is
// null.
void Printer::badVerb(char32_t verb) {
    const anyUtil::Any* a = arg_;
    buf += "%!";
    AppendRune(buf, verb);
    buf += '(';
    if (a && !a->IsNull()) {
        buf += TypeString(*a);
        buf += '=';
        // Cannot loop: each kind accepts 'v', so this call never comes back to badVerb. The flags
        // in f stay in force, so a width pads the value inside the parentheses.
        printArg(*a, 'v');
    } else {
        buf += "<nil>";
    }
    buf += ')';
}

void Printer::fmtBool(bool v, char32_t verb) {
    if (verb == 't' || verb == 'v') pad(v ? "true" : "false");
    else badVerb(verb);
}

void Printer::fmtIntegerVerb(uint64_t v, bool isSigned, char32_t verb) {
    switch (verb) {
        case 'v':
            if (f.sharpV && !isSigned) {
                // %#v of an unsigned value is Go syntax: 0x...
                bool sharp = f.sharp;
                // doPrintf has moved sharp into sharpV by now, so it is raised again for this one
                // call, and 255 prints as 0xff. Left raised, it would also affect the values
                // printed after this one in the same list.
                f.sharp = true;
                fmtInteger(v, 16, false, 'v', false);
                f.sharp = sharp;
            } else {
                fmtInteger(v, 10, isSigned, verb, false);
            }
            return;
        case 'd': fmtInteger(v, 10, isSigned, verb, false); return;
        case 'b': fmtInteger(v, 2, isSigned, verb, false); return;
        // Both verbs use base 8; only the verb handed on lets fmtInteger tell them apart.
        case 'o': case 'O': fmtInteger(v, 8, isSigned, verb, false); return;
        case 'x': fmtInteger(v, 16, isSigned, verb, false); return;
        case 'X': fmtInteger(v, 16, isSigned, verb, true); return;
        case 'c': fmtC(v); return;
        case 'q': fmtQc(v); return;
        case 'U': fmtUnicode(v); return;
        default: badVerb(verb);
    }
}

// Picks the format letter and default precision: -1 is Go's mark for the fewest digits that read
// back as the same value, 6 is the usual count for %f and %e. size must match the original type,
// since a float32 of 0.1 arrives here as the double 0.10000000149011612.
void Printer::fmtFloatVerb(double v, int size, char32_t verb) {
    switch (verb) {
        case 'v': fmtFloat(v, size, 'g', -1); return;
        case 'g': case 'G': case 'x': case 'X':
            fmtFloat(v, size, f.sharpV ? 'g' : char(verb), -1);
            return;
        case 'f': case 'e': case 'E': case 'F':
            if (f.sharpV) fmtFloat(v, size, 'g', -1);
            else fmtFloat(v, size, char(verb), 6);
            return;
        default: badVerb(verb);
    }
}

void Printer::fmtStringVerb(std::string_view v, char32_t verb) {
    switch (verb) {
        case 'v':
            if (f.sharpV) fmtQ(v);
            else fmtS(v);
            return;
        case 's': fmtS(v); return;
        case 'x': fmtSx(v, false); return;
        case 'X': fmtSx(v, true); return;
        case 'q': fmtQ(v); return;
        default: badVerb(verb);
    }
}

// The text verbs treat the bytes as one string and return at once; depth matters only for the list
// form below.
void Printer::fmtBytesVerb(const std::string& v, char32_t verb, int depth) {
    switch (verb) {
        case 's': fmtS(v); return;
        case 'x': fmtSx(v, false); return;
        case 'X': fmtSx(v, true); return;
        case 'q': fmtQ(v); return;
        default: break;
    }
    // Any other verb prints the bytes as a list of uint8 values.
    const anyUtil::Any* outer = arg_;
    buf += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf += ' ';
        // Plain char may be signed, and without the cast a byte of 0xFF would widen to a huge
        // number instead of 255.
        anyUtil::Any b = anyUtil::Any::Unsigned(K::Uint8, static_cast<unsigned char>(v[i]));
        // v and d go straight to base 10. Through printValue, %#v would turn each byte into base
        // 16, as fmtIntegerVerb does for unsigned values.
        if (verb == 'v' || verb == 'd') fmtInteger(b.AsUint(), 10, false, verb, false);
        else printValue(b, verb, depth + 1);
    }
    buf += ']';
    // printValue may have left arg_ pointing at b, which no longer exists here.
    arg_ = outer;
}

void Printer::fmtPointer(const void* p, char32_t verb) {
    auto u = reinterpret_cast<uintptr_t>(p);
    switch (verb) {
        case 'v':
            // Only %v shows a null address as <nil>; %p goes on and prints it as a number.
            if (u == 0) {
                pad("<nil>");
                return;
            }
            [[fallthrough]];
        case 'p': {
            bool sharp = f.sharp;
            // Plain %p has sharp false, which becomes true and gives a form like 0xc000; %#p gives
            // c000.
            f.sharp = !sharp;  // 0x prefix unless # asked to leave it out
            fmtInteger(u, 16, false, 'v', false);
            f.sharp = sharp;
            return;
        }
        case 'b': fmtInteger(u, 2, false, verb, false); return;
        case 'o': fmtInteger(u, 8, false, verb, false); return;
        case 'd': fmtInteger(u, 10, false, verb, false); return;
        case 'x': fmtInteger(u, 16, false, verb, false); return;
        case 'X': fmtInteger(u, 16, false, verb, true); return;
        default: badVerb(verb);
    }
}

}  // namespace fmtUtil::detail
