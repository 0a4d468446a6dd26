/*
 * Holds the HTML start page of the profiler pages as one constant and wraps it in a 200 reply. Its
 * links are bare names such as "heap", which a browser resolves against the directory of the
 * current address, so they depend on Serve sending the address without the trailing slash on to
 * the one with it. The names must match those Serve compares, and the limit of 120 seconds in the
 * text repeats kMaxProfileSeconds, so a change to either has to be made in both places.
 */
#include "tessel/pprofUtil/pages.h"

namespace pprofUtil {

namespace {
// Relative links: the index is served at /debug/pprof/.
constexpr std::string_view kIndexPage = R"(<html>
<head>
<title>/debug/pprof/</title>
<style>
.profile-name{
	display:inline-block;
	width:6rem;
}
</style>
</head>
<body>
/debug/pprof/<br>
<br>
Types of profiles available:
<table>
<thead><td>Profile</td><td>Description</td></thead>
<tr><td><a href="cmdline">cmdline</a></td><td>The command line of this process, arguments separated by NUL bytes.</td></tr>
<tr><td><a href="heap">heap</a></td><td>A sample of live heap allocations (tcmalloc).</td></tr>
<tr><td><a href="profile">profile</a></td><td>CPU profile over 30 seconds (gperftools format).</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>Symbol lookup of program addresses.</td></tr>
<tr><td><a href="trace?seconds=1">trace</a></td><td>Request spans over 1 second (Chrome trace-event JSON).</td></tr>
</table>
<br>
<p>
Profile Descriptions:
<ul>
<li><div class=profile-name>cmdline: </div> The program's command line, arguments separated by NUL bytes.</li>
<li><div class=profile-name>heap: </div> A sampling of the memory allocations still live, in tcmalloc's heap profile format. Sampling must be turned on at start-up with the environment variable TCMALLOC_SAMPLE_PARAMETER (bytes between samples, e.g. 524288); the page says so when it is off.</li>
<li><div class=profile-name>profile: </div> CPU profile. Add ?seconds=N (1 to 120, default 30) to choose the duration. Read the result with pprof: <code>pprof --text PROGRAM profile.out</code> or <code>pprof http://HOST/debug/pprof/profile?seconds=10</code>.</li>
<li><div class=profile-name>symbol: </div> The pprof remote symbol protocol: GET answers num_symbols, POST of 0xADDR+0xADDR... answers one "0xADDR NAME" line per known address.</li>
<li><div class=profile-name>trace: </div> The requests served during the given time, as Chrome trace-event JSON. Add ?seconds=N (1 to 120, default 1). Open it in chrome://tracing or Perfetto.</li>
</ul>
Only one CPU profile or trace is collected at a time.
</p>
</body>
</html>
)";
}  // namespace

// The request shapes only the HTTP version and keep-alive of the reply; the page is the same for
// any query string. The constant is copied because MakeResponse takes the body by value and moves
// it into the reply.
Response ServeIndex(const Request& req) {
    return MakeResponse(req, boost::beast::http::status::ok, "text/html; charset=utf-8", std::string(kIndexPage));
}

}  // namespace pprofUtil
