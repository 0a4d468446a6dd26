// The path router and Go's canonical-path rules.
#include <vector>

#include "tessel/httpUtil/httpUtil.h"

namespace httpUtil {

// Keeps a stack of segments that ".." pops: "/a/./b//../c/" pushes a and b, drops b, pushes c and
// gives "/a/c/". A ".." at the root is ignored, so the result never climbs above "/".
std::string CleanPath(std::string_view p) {
    if (p.empty()) return "/";
    bool trailing = p.back() == '/';
    std::vector<std::string_view> segs;
    size_t i = 0;
    // The bound includes size() so that the piece after a final slash is also taken; it is empty
    // and dropped. i then becomes size() + 1 and ends the loop.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg == "..") {
            if (!segs.empty()) segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (auto s : segs) {
        out += '/';
        out.append(s);
    }
    // Must come before the slash is added, or a path that cleans to the root would come out as
    // that slash only by chance of trailing being set.
    if (out.empty()) return "/";
    if (trailing) out += '/';
    return out;
}

bool UnescapePath(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') { out += in[i]; continue; }
        // Both digits must be present: "%4" at the end is malformed. On false, out holds the part
        // decoded so far.
        if (i + 2 >= in.size()) return false;
        int h = hex(in[i + 1]), l = hex(in[i + 2]);
        if (h < 0 || l < 0) return false;
        // "%2F" gives 2 << 4 | 15 = 47, a slash, which Find then treats like any other separator.
        out += char(h << 4 | l);
        i += 2;
    }
    return true;
}

namespace {

// Every byte for which keep() is false becomes %xx, in the digits given.
template <class Keep>
std::string PercentEscape(std::string_view s, const char (&digits)[17], Keep keep) {
    std::string out;
    out.reserve(s.size());
    // Unsigned, so that c >> 4 is a valid index: 0xE9 gives digits 14 and 9, "%E9". As a signed
    // char it would be negative.
    for (unsigned char c : s) {
        if (keep(c)) {
            out += char(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string EscapePath(std::string_view p) {
    // Expects a decoded path: '%' is not kept, so an escape already present would be escaped
    // twice.
    return PercentEscape(p, "0123456789ABCDEF", [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
    });
}

std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string HexEscapeNonAscii(std::string_view s) {
    // Leaves '%' alone, so escapes already in the text stay as they are.
    return PercentEscape(s, "0123456789abcdef", [](unsigned char c) { return c < 0x80; });
}

void ServeMux::Handle(std::string pattern, Handler h, Handler beforeBody) {
    entries_.push_back(Entry{std::move(pattern), std::move(h), nullptr, std::move(beforeBody)});
}

void ServeMux::HandleAsync(std::string pattern, AsyncHandler h, Handler beforeBody) {
    entries_.push_back(Entry{std::move(pattern), nullptr, std::move(h), std::move(beforeBody)});
}

const ServeMux::Entry* ServeMux::Match(std::string_view path) const {
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
        std::string_view pat = e.pattern;
        // back() needs a pattern that is not empty. A subtree pattern matches by prefix, its final
        // slash included, so "/debug/" does not match "/debugger".
        bool hit = pat == path || (pat.back() == '/' && path.substr(0, pat.size()) == pat);
        // For "/debug/x", "/debug/" with 7 characters beats "/" with 1. Since only a longer
        // pattern replaces best, the first of two equal ones stays.
        if (hit && (!best || pat.size() > best->pattern.size())) best = &e;
    }
    return best;
}

// The Route points into entries_, so register all patterns before serving: a later Handle may move
// the entries and leave those pointers dangling.
ServeMux::Route ServeMux::Find(std::string_view target) const {
    Route r;
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    std::string path;
    if (rawPath.empty() || rawPath[0] != '/' || !UnescapePath(rawPath, path)) {
        r.status = 400;
        return r;
    }
    auto redirect = [&](const std::string& to) {
        r.status = 301;
        // path was decoded, so it is encoded again here; the query was never decoded and is
        // appended as it was sent.
        r.location = EscapePath(to);
        if (!rawQuery.empty()) {
            r.location += '?';
            r.location.append(rawQuery);
        }
        return r;
    };
    std::string clean = CleanPath(path);
    // Compares decoded forms, so "/a/%2e%2e/b" is redirected to "/b" as well.
    if (clean != path) return redirect(clean);
    bool exact = false;
    for (const auto& e : entries_) exact |= e.pattern == path;
    // If both "/a" and "/a/" are registered, "/a" is served directly. With "/a/" alone it is
    // redirected, even when "/" would match it.
    if (!exact) {
        std::string withSlash = path + "/";
        for (const auto& e : entries_)
            if (e.pattern == withSlash) return redirect(withSlash);
    }
    const Entry* e = Match(path);
    if (!e) {
        r.status = 404;
        return r;
    }
    // An entry made by HandleAsync holds an empty handler, which tests false here.
    if (e->handler) r.handler = &e->handler;
    else r.asyncHandler = &e->asyncHandler;
    if (e->beforeBody) r.beforeBody = &e->beforeBody;
    return r;
}

}  // namespace httpUtil
