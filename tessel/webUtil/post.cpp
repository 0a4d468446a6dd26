// The posts run on libcurl, one easy handle (and so one connection) per call.
#include "tessel/webUtil/post.h"

#include <cstring>
#include <memory>

#include "tessel/webUtil/curlLib.h"

namespace webUtil {

namespace {

using errorUtil::Error;

constexpr int kDefaultTimeoutSeconds = 30;

const CurlLib& curl() { return LoadedCurl(); }

struct UrlDeleter { void operator()(CURLU* u) const { curl().url_cleanup(u); } };
struct EasyDeleter { void operator()(CURL* h) const { curl().easy_cleanup(h); } };
struct ListDeleter { void operator()(curl_slist* l) const { curl().slist_free_all(l); } };
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

std::string urlPart(CURLU* u, CURLUPart part) {
    char* s = nullptr;
    if (curl().url_get(u, part, &s, 0) != CURLUE_OK || !s) return {};
    std::string out(s);
    curl().free(s);
    return out;
}

/// The URL as error texts show it: a password is replaced by ***.
std::string redacted(CURLU* u) {
    if (urlPart(u, CURLUPART_PASSWORD).empty()) return urlPart(u, CURLUPART_URL);
    UrlPtr copy(curl().url_dup(u));
    if (!copy || curl().url_set(copy.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return "***";
    return urlPart(copy.get(), CURLUPART_URL);
}

/// What the header callback learns: the status of the final reply and whether its head ended.
struct ReplyState {
    std::string body;
    int status = 0;
    bool headDone = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    static_cast<ReplyState*>(user)->body.append(data, size * n);
    return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<ReplyState*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK": a new reply head starts (an interim 1xx may come first).
        auto sp = line.find(' ');
        st->status = 0;
        st->headDone = false;
        for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size(); ++i) {
            if (line[i] < '0' || line[i] > '9') break;
            st->status = st->status * 10 + (line[i] - '0');
        }
    } else if (line == "\r\n" || line == "\n") {
        st->headDone = st->status >= 200;
    }
    return size * n;
}

// ASCII only, whatever the locale.
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lower(std::string s) {
    for (char& ch : s) ch = lowerChar(ch);
    return s;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerChar(a[i]) != lowerChar(b[i])) return false;
    return true;
}

bool hasHeader(const Header* header, std::string_view name) {
    if (!header) return false;
    for (const auto& [k, v] : *header)
        if (sameName(k, name)) return true;
    return false;
}

/// Builds curl's header list. Invalid for a name or value that would corrupt the request.
Error buildHeaders(const Header* header, bool closeConnection, ListPtr& list) {
    auto add = [&list](const std::string& line) {
        curl_slist* next = curl().slist_append(list.get(), line.c_str());
        if (next) {
            list.release();
            list.reset(next);
        }
        return next != nullptr;
    };
    if (header) {
        for (const auto& [name, value] : *header) {
            if (!ValidHeaderName(name)) return Error::Invalid("net/http: invalid header field name \"" + name + "\"");
            if (!ValidHeaderValue(value))
                return Error::Invalid("net/http: invalid header field value for \"" + name + "\"");
            // The body length and the host come from the request itself, never from the table.
            if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding") || sameName(name, "Host"))
                continue;
            // "Name;" is curl's spelling of a header with an empty value.
            std::string line = CanonicalHeaderKey(name) + (value.empty() ? ";" : ": " + value);
            if (!add(line)) return Error::Refused("out of memory");
        }
    }
    // curl would add these on its own; the request carries only what the caller asked for.
    if (!hasHeader(header, "Content-Type") && !add("Content-Type:")) return Error::Refused("out of memory");
    if (!hasHeader(header, "Accept") && !add("Accept:")) return Error::Refused("out of memory");
    if (!hasHeader(header, "Expect") && !add("Expect:")) return Error::Refused("out of memory");
    if (closeConnection && !hasHeader(header, "Connection") && !add("Connection: close"))
        return Error::Refused("out of memory");
    return {};
}

}  // namespace

PostResult PostMapData(std::string_view weburl, const FormData& data, const Header* header, TransportRef transport) {
    return PostByteData2(weburl, EncodeForm(data), header, std::move(transport));
}

PostResult PostByteData2(std::string_view weburl, std::string_view data, const Header* header,
                         TransportRef transport) {
    PostResult out;
    const std::string url(weburl);
    if (auto lib = LoadCurl(); !lib.Ok()) {
        out.err = lib.Err().Prefixed("Post \"" + url + "\": ");
        return out;
    }

    // 1. The request: a URL that does not parse fails here, before any connection.
    UrlPtr u(curl().url());
    if (!u) return {0, {}, Error::Refused("out of memory")};
    if (auto rc = curl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        out.err = Error::Invalid("parse \"" + url + "\": " + curl().url_strerror(rc));
        return out;
    }
    const std::string shown = redacted(u.get());
    if (auto scheme = urlPart(u.get(), CURLUPART_SCHEME); scheme != "http" && scheme != "https") {
        out.err = Error::Invalid("Post \"" + shown + "\": unsupported protocol scheme \"" + scheme + "\"");
        return out;
    }

    // 3. Without a transport: keep-alives off and the 30-second limit.
    if (!transport) transport = GetTimeoutTransport(NewTransport(), kDefaultTimeoutSeconds);

    // 2. Headers, canonical names, nothing added unasked.
    ListPtr headers;
    if (Error err = buildHeaders(header, transport->DisableKeepAlives, headers)) {
        out.err = err.Prefixed("Post \"" + shown + "\": ");
        return out;
    }

    EasyPtr h(curl().easy_init());
    if (!h) return {0, {}, Error::Refused("Post \"" + shown + "\": out of memory")};
    ReplyState reply;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = h.get();
    curl().easy_setopt(c, CURLOPT_CURLU, u.get());
    curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // No proxy: curl would otherwise take one from http_proxy and its kin in the environment.
    curl().easy_setopt(c, CURLOPT_PROXY, "");
    curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl().easy_setopt(c, CURLOPT_POST, 1L);
    curl().easy_setopt(c, CURLOPT_POSTFIELDS, data.data() ? data.data() : "");
    curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(data.size()));
    curl().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Each post has its own handle, so its connection is never shared with another post.
    curl().easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl().easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    if (transport->DialTimeoutSeconds > 0) {
        // The connect and the whole exchange after it share one deadline.
        const long ms = long(transport->DialTimeoutSeconds) * 1000L;
        curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
        curl().easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    }
    curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl().easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl().easy_setopt(c, CURLOPT_HEADERDATA, &reply);

    // 4-5. Send, read the whole reply. An error before the reply head is a send failure;
    // after it, a read failure that keeps what was read.
    CURLcode rc = curl().easy_perform(c);
    if (rc != CURLE_OK) {
        std::string why = "Post \"" + shown + "\": " + (errbuf[0] ? std::string(errbuf) : curl().easy_strerror(rc));
        // curl's own words do not say why a connect failed ("refused", "unreachable"); the system does.
        long osErr = 0;
        if (rc == CURLE_COULDNT_CONNECT && curl().easy_getinfo(c, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr)
            why += ": connect: " + lower(std::strerror(int(osErr)));
        out.err = Error::Unreachable(std::move(why));
        if (!reply.headDone) return out;
    }
    long code = 0;
    if (rc == CURLE_OK) curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    out.statusCode = rc == CURLE_OK ? int(code) : reply.status;
    out.result = std::move(reply.body);
    return out;
}

Header GetFormHeader() {
    return Header{{"Content-Type", "application/x-www-form-urlencoded"}};
}

}  // namespace webUtil
