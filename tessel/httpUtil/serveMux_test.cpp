/*
 * Checks the request-side helpers of the HTTP server without opening a socket: path cleaning,
 * route lookup, HTML escaping and the reply writer. The route test registers handlers on a mux,
 * looks each target up with Find, then runs the returned handler directly and compares what it
 * left in a shared variable.
 */
#include "tessel/httpUtil/httpUtil.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, Table) {
    struct Case { const char* in; const char* want; };
    // A trailing slash survives cleaning, but a final "." leaves none: "/a/b//" gives "/a/b/",
    // while "/a/." gives "/a". A ".." at the root stays there.
    const Case cases[] = {
        {"/", "/"}, {"", "/"}, {"//", "/"}, {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
        {"/../a", "/a"}, {"/a/b/", "/a/b/"}, {"/a/b//", "/a/b/"}, {"/a/.", "/a"}, {"/a/..", "/"},
        {"/AdminApi/Login", "/AdminApi/Login"},
    };
    for (const auto& c : cases) EXPECT_EQ(httpUtil::CleanPath(c.in), c.want) << c.in;
}

TEST(ServeMux, MostSpecificAndRedirects) {
    httpUtil::ServeMux mux;
    int hit = 0;
    mux.Handle("/", [&](httpUtil::ResponseWriter&, const httpUtil::Request&) { hit = 1; });
    mux.Handle("/debug/pprof/", [&](httpUtil::ResponseWriter&, const httpUtil::Request&) { hit = 2; });
    mux.Handle("/debug/pprof/cmdline", [&](httpUtil::ResponseWriter&, const httpUtil::Request&) { hit = 3; });
    struct Case { const char* target; int handler; int status; const char* location; };
    // Handler 0 means none may run. "/debug/pprof" must redirect to its subtree although "/" would
    // match it too, and "/a%2F%2Fb" is decoded to "/a//b" before cleaning, hence the redirect to
    // "/a/b".
    const Case cases[] = {
        {"/AdminApi/Login", 1, 0, ""},
        {"/AdminApi/Login?x=1", 1, 0, ""},
        {"/debug/pprof/", 2, 0, ""},
        {"/debug/pprof/heap", 2, 0, ""},
        {"/debug/pprof/cmdline", 3, 0, ""},
        {"/debug/pprof", 0, 301, "/debug/pprof/"},
        {"//AdminApi//Login", 0, 301, "/AdminApi/Login"},
        {"/a/./b?q=1", 0, 301, "/a/b?q=1"},
        {"/a/../AdminApi/Get", 0, 301, "/AdminApi/Get"},
        {"/a%2F%2Fb", 0, 301, "/a/b"},
        {"/a%zz", 0, 400, ""},
        {"*", 0, 400, ""},
    };
    for (const auto& c : cases) {
        auto r = mux.Find(c.target);
        // Reset per row, or a redirect row would still see the previous row's handler.
        hit = 0;
        httpUtil::RawRequest raw;
        std::string peer;
        httpUtil::ResponseWriter w;
        if (r.handler) (*r.handler)(w, httpUtil::Request(raw, peer));
        EXPECT_EQ(hit, c.handler) << c.target;
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.location, c.location) << c.target;
    }
}

TEST(HtmlEscape, MarkupCharacters) {
    // Quotes are escaped too, because the redirect page puts this text inside a quoted href.
    EXPECT_EQ(httpUtil::HtmlEscape("/x?a=1&b=\"<i>'"), "/x?a=1&amp;b=&#34;&lt;i&gt;&#39;");
    EXPECT_EQ(httpUtil::HtmlEscape("/AdminApi/Login"), "/AdminApi/Login");
}

TEST(ResponseWriter, HeaderFixedByFirstWrite) {
    httpUtil::ResponseWriter w;
    w.SetHeader("X-A", "1");
    w.SetHeader("x-a", "2");
    // Names match without regard to case, so this replaces the first value and one header remains.
    w.Write("body");
    // The body write has already fixed status 200 and the headers, so this and the next call
    // change nothing.
    w.WriteHeader(500);
    w.SetHeader("X-B", "3");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.GetHeader("X-A"), "2");
    EXPECT_EQ(w.GetHeader("X-B"), "");
    EXPECT_EQ(w.Headers().size(), 1u);
}

}  // namespace
