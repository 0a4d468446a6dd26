// Request header look-up and the reply writer.
#include <strings.h>

#include "tessel/httpUtil/httpUtil.h"

namespace httpUtil {
namespace {
// Sizes are compared first because strncasecmp is told a single length, and a view need not end in
// a null byte.
bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// The view returned points into the raw request and is valid only as long as that is.
std::string_view Request::Header(std::string_view name) const {
    for (const auto& f : raw_) {
        auto n = f.name_string();
        if (EqualFold({n.data(), n.size()}, name)) return {f.value().data(), f.value().size()};
    }
    return {};
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
    if (wroteHeader_) return;
    for (auto it = headers_.begin(); it != headers_.end();) {
        // erase returns the element that follows, so the loop steps forward itself only when it
        // keeps one.
        it = EqualFold(it->first, name) ? headers_.erase(it) : it + 1;
    }
    headers_.emplace_back(name, value);
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
    if (!wroteHeader_) headers_.emplace_back(name, value);
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (EqualFold(n, name)) return v;
    return {};
}

void ResponseWriter::WriteHeader(int status) {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
    // Does nothing once a status is set; otherwise it fixes 200, and later header calls are
    // ignored.
    WriteHeader(200);
    body_.append(data);
}

void ResponseWriter::WriteResponse(const http::response<http::string_body>& res) {
    for (const auto& f : res) {
        auto n = f.name_string();
        // The connection loop writes its own framing fields.
        if (f.name() == http::field::content_length || f.name() == http::field::transfer_encoding ||
            f.name() == http::field::connection)
            continue;
        // Adds instead of replacing, so a repeated field such as Set-Cookie keeps all its values.
        AddHeader({n.data(), n.size()}, {f.value().data(), f.value().size()});
    }
    // Must follow the fields, because AddHeader drops everything once the header is written.
    WriteHeader(res.result_int());
    Write(res.body());
}

std::string_view StatusText(int status) {
    auto s = http::obsolete_reason(http::int_to_status(unsigned(status)));
    return {s.data(), s.size()};
}

}  // namespace httpUtil
