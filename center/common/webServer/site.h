// Files compiled into the program (the administrators' console), served under one path beside
// the API: read-only, admitted like the API, with headers that keep a browser from running
// anything but the site's own files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace httpUtil { class ServeMux; }

namespace webServer {

/// One file of a site. The views point at storage that lives as long as the program.
struct SiteFile {
    std::string_view name;         // under the site's root: "index.html", "console.js"
    std::string_view contentType;
    std::string_view body;
};

/// root ends in "/" ("/console/"); the root itself serves "index.html". No files: no site.
struct Site {
    std::string root;
    std::vector<SiteFile> files;
};

/// Start-up: serves site on mux. GET and HEAD of its files are answered with the file, an ETag
/// (304 when If-None-Match names it), a strict Content-Security-Policy and no framing; a name
/// that is not a file gets 404. Outside debug mode a caller the API would refuse gets 403.
/// Every other request under the root (another method, a target with "Remarks") goes to the
/// API front, as if the site were not there.
void MountSite(httpUtil::ServeMux& mux, const Site& site);

/// The ETag check: whether an If-None-Match value names etag (weakly compared, "*" names all).
bool EtagMatches(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace webServer
