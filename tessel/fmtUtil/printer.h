// Internal: the state of one formatting run (Go's pp and fmt).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tessel/anyUtil/any.h"

namespace fmtUtil::detail {

// doPrintf resets the whole struct at each '%' and before it reports extra arguments. Code that
// changes a flag for one call must put it back.
struct Flags {
    bool sharp = false, zero = false, plus = false, minus = false, space = false;
    // For %v, doPrintf moves plus and sharp into these, so nested records and strings see them
    // while the number printers find the plain flags off.
    bool plusV = false, sharpV = false;
    // Kept apart from the values because 0 can be meant: "%.f" gives prec 0 with precPresent true.
    bool widPresent = false, precPresent = false;
    int wid = 0, prec = 0;
};

class Printer {
public:
    explicit Printer(std::string& out) : buf(out) {}

    void doPrintf(std::string_view format, std::span<const anyUtil::Any> args);
    void printArg(const anyUtil::Any& arg, char32_t verb);

    // Borrowed: the caller's string must outlive the Printer, and output is added after what it
    // already holds.
    std::string& buf;
    Flags f;

private:
    // depth is 0 for the argument itself and higher inside a container.
    void printValue(const anyUtil::Any& v, char32_t verb, int depth);
    void badVerb(char32_t verb);
    void fmtBool(bool v, char32_t verb);
    void fmtIntegerVerb(uint64_t v, bool isSigned, char32_t verb);
    void fmtFloatVerb(double v, int size, char32_t verb);
    void fmtStringVerb(std::string_view v, char32_t verb);
    void fmtBytesVerb(const std::string& v, char32_t verb, int depth);
    void fmtPointer(const void* p, char32_t verb);
    void fmtRecord(const anyUtil::Record& r, char32_t verb, int depth);

    // The argument being printed, for %!verb(type=value).
    const anyUtil::Any* arg_ = nullptr;

public:
    // Primitives (Go's fmt), honouring f.
    void writePadding(int n);
    void pad(std::string_view s);
    void fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, bool upper);
    void fmtFloat(double v, int size, char verb, int prec);
    void fmtS(std::string_view s);
    void fmtSx(std::string_view s, bool upper);
    void fmtQ(std::string_view s);
    void fmtC(uint64_t c);
    void fmtQc(uint64_t c);
    void fmtUnicode(uint64_t u);
};

void AppendRune(std::string& out, char32_t r);
void AppendQuotedRune(std::string& out, char32_t r, char quote);

}  // namespace fmtUtil::detail
