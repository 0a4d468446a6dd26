// The console's files: a route under the site's root that answers reads itself and passes
// every other request on to the API front.
#include "center/common/webServer/site.h"

#include <map>
#include <memory>

#include "center/common/webServer/front.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/securityUtil/securityUtil.h"

namespace webServer {
namespace {

struct Prepared {
    SiteFile file;
    std::string etag;  // quoted, as sent
};

struct Served {
    std::string root;
    std::map<std::string, Prepared, std::less<>> files;
};

// The page runs only its own files: no inline script or style, no frames, nothing sent to
// another site, no guessing of content types.
void SecurityHeaders(httpUtil::ResponseWriter& w) {
    w.SetHeader("Content-Security-Policy", "default-src 'self'");
    w.SetHeader("X-Frame-Options", "DENY");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetHeader("Referrer-Policy", "no-referrer");
}

// A read of the site, as opposed to an API call that happens to fall under its root: the
// remarks page keeps its place before everything, as on any other path.
bool IsRead(const httpUtil::Request& r) {
    return (r.Method() == "GET" || r.Method() == "HEAD") && r.Target().find("Remarks") == std::string_view::npos;
}

// The same envelope the API answers a refused address with, under 403.
void Refuse(httpUtil::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(403);
    w.Write(R"({"Code":-11,"Status":0,"Message":"IPForbid","Value":null})");
}

void ServeFile(const Served& site, httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
    std::string_view path = r.Target().substr(0, r.Target().find('?'));
    std::string_view name = path.substr(std::min(site.root.size(), path.size()));
    if (name.empty()) name = "index.html";
    auto it = site.files.find(name);
    if (it == site.files.end()) {
        w.SetHeader("Content-Type", "text/plain; charset=utf-8");
        w.SetHeader("X-Content-Type-Options", "nosniff");
        w.WriteHeader(404);
        w.Write("404 page not found\n");
        return;
    }
    const Prepared& f = it->second;
    SecurityHeaders(w);
    // Kept, but checked with the server on every use: a new program's files show at once.
    w.SetHeader("Cache-Control", "no-cache");
    w.SetHeader("ETag", f.etag);
    if (EtagMatches(r.Header("If-None-Match"), f.etag)) {
        w.WriteHeader(304);
        return;
    }
    w.SetHeader("Content-Type", f.file.contentType);
    w.Write(f.file.body);
}

}  // namespace

bool EtagMatches(std::string_view ifNoneMatch, std::string_view etag) {
    auto weakless = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
    while (!ifNoneMatch.empty()) {
        size_t comma = ifNoneMatch.find(',');
        std::string_view one = ifNoneMatch.substr(0, comma);
        ifNoneMatch = comma == std::string_view::npos ? std::string_view() : ifNoneMatch.substr(comma + 1);
        size_t b = one.find_first_not_of(" \t"), e = one.find_last_not_of(" \t");
        if (b == std::string_view::npos) continue;
        one = one.substr(b, e - b + 1);
        if (one == "*" || weakless(one) == weakless(etag)) return true;
    }
    return false;
}

void MountSite(httpUtil::ServeMux& mux, const Site& site) {
    auto served = std::make_shared<Served>();
    served->root = site.root;
    for (const SiteFile& f : site.files)
        served->files.emplace(std::string(f.name),
                              Prepared{f, "\"" + securityUtil::Md5Bytes(f.body, false).substr(0, 20) + "\""});
    mux.Handle(
            site.root,
            [served](httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
                if (!IsRead(r)) return ServeHTTP(w, r);
                ServeFile(*served, w, r);
            },
            // On the head, before any body is read: a read from a refused caller gets 403,
            // anything else the front's own check.
            [](httpUtil::ResponseWriter& w, const httpUtil::Request& r) {
                if (!IsRead(r)) return CheckBeforeBody(w, r);
                if (!Admitted(r)) Refuse(w);
            });
}

}  // namespace webServer
