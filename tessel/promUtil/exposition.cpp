/*
 * Builds Prometheus text by appending to a string. A family header and its samples go through the
 * writer, which escapes help texts and label values and formats numbers, but puts metric and label
 * names in unchecked. Callers test names beforehand with the validity functions, and write the
 * header before the samples that belong to it.
 */
#include "tessel/promUtil/exposition.h"

#include <charconv>
#include <cmath>

namespace promUtil {
namespace {

// Digits are refused only in first place: "a9" passes, "9a" doesn't. Comparing ranges directly
// keeps the result independent of the locale.
bool NameChar(char c, bool first, bool colon) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
    if (colon && c == ':') return true;
    return !first && c >= '0' && c <= '9';
}

bool ValidName(std::string_view name, bool colon) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (!NameChar(name[i], i == 0, colon)) return false;
    return true;
}

std::string_view TypeText(Type t) {
    switch (t) {
        case Type::Counter: return "counter";
        case Type::Gauge: return "gauge";
        case Type::Histogram: return "histogram";
        case Type::Untyped: break;
    }
    return "untyped";
}

}  // namespace

bool ValidMetricName(std::string_view name) { return ValidName(name, true); }

// Colons are for metric names only, and Prometheus reserves the leading "__" for its own labels.
bool ValidLabelName(std::string_view name) { return ValidName(name, false) && !name.starts_with("__"); }

// A raw quote would end the value early and a raw line feed would end the sample's line. Other
// bytes pass unchanged.
void AppendLabelValue(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

void AppendHelp(std::string& out, std::string_view help) {
    for (char c : help) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

void AppendValue(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else {
        // The shortest text that reads back exactly; plain decimals from 1e-4 to 1e21, as
        // Prometheus' own clients write them (0.0005, not 5e-04).
        char buf[400];
        // The magnitude picks the format, so negative values are treated like positive ones. Zero
        // needs its own test because it lies below 1e-4. 0.0005 stays "0.0005", 0.00005 becomes
        // "5e-05" and 1e21 becomes "1e+21".
        double a = std::fabs(v);
        auto fmt = a == 0 || (a >= 1e-4 && a < 1e21) ? std::chars_format::fixed : std::chars_format::scientific;
        auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
        out.append(buf, r.ptr);
    }
}

void AppendValue(std::string& out, uint64_t v) {
    // The largest uint64_t has 20 digits, so the result of to_chars needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void Writer::Family(std::string_view name, std::string_view help, Type type) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    AppendHelp(out_, help);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += TypeText(type);
    out_ += '\n';
}

// Writes all of a sample line before the value, including the separating space. Without labels the
// braces are left out; with label a="1" and extra le="0.5" the line starts name{a="1",le="0.5"}.
void Writer::Head(std::string_view name, const LabelViews& labels, LabelView extra) {
    out_ += name;
    if (!labels.empty() || !extra.first.empty()) {
        out_ += '{';
        bool first = true;
        auto one = [&](const LabelView& l) {
            if (!first) out_ += ',';
            first = false;
            out_ += l.first;
            out_ += "=\"";
            AppendLabelValue(out_, l.second);
            out_ += '"';
        };
        for (const auto& l : labels) one(l);
        if (!extra.first.empty()) one(extra);
        out_ += '}';
    }
    out_ += ' ';
}

void Writer::Sample(std::string_view name, const LabelViews& labels, double value, LabelView extra) {
    Head(name, labels, extra);
    AppendValue(out_, value);
    out_ += '\n';
}

// Counts have their own overload because a double can't hold every integer above 2^53 exactly.
void Writer::Sample(std::string_view name, const LabelViews& labels, uint64_t value, LabelView extra) {
    Head(name, labels, extra);
    AppendValue(out_, value);
    out_ += '\n';
}

}  // namespace promUtil
