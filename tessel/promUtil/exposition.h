// The Prometheus text exposition format 0.0.4, written by hand: family headers, samples with
// escaped label values, and numbers in the forms the format allows (+Inf, -Inf, NaN).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace promUtil {

/// The Content-Type of a scrape's answer.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { Counter, Gauge, Histogram, Untyped };

using LabelView = std::pair<std::string_view, std::string_view>;
using LabelViews = std::vector<LabelView>;

/// Whether name is a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*).
bool ValidMetricName(std::string_view name);
/// Whether name is a valid label name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with "__").
bool ValidLabelName(std::string_view name);

/// A label value as it stands between the quotes: \ " and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value);
/// A help text: \ and line feed escaped (quotes stay as they are).
void AppendHelp(std::string& out, std::string_view help);
/// A sample value: shortest text that reads back the same double; +Inf, -Inf, NaN.
void AppendValue(std::string& out, double v);
void AppendValue(std::string& out, uint64_t v);

/// Builds one exposition. Each family is written whole: its header, then its samples.
class Writer {
public:
    /// "# HELP name help" and "# TYPE name type".
    void Family(std::string_view name, std::string_view help, Type type);
    /// One line: name{labels} value. extra, when its name is not empty, is written last
    /// (a histogram bucket's "le").
    void Sample(std::string_view name, const LabelViews& labels, double value, LabelView extra = {});
    void Sample(std::string_view name, const LabelViews& labels, uint64_t value, LabelView extra = {});

    const std::string& Text() const { return out_; }
    std::string Take() { return std::move(out_); }

private:
    void Head(std::string_view name, const LabelViews& labels, LabelView extra);
    std::string out_;
};

}  // namespace promUtil
