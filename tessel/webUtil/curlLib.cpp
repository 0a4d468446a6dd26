/*
 * Opens libcurl at run time, looks up the functions the posts need and initialises the library,
 * keeping the outcome in one static. The first call of loaded runs load; later calls, from
 * whichever thread, read the same result. LoadCurl has to succeed before LoadedCurl is used, since
 * LoadedCurl hands out the table without looking at ok.
 */
#include "tessel/webUtil/curlLib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace webUtil {

namespace {

struct Loaded {
    CurlLib lib{};
    bool ok = false;
    std::string err;
};

// dlsym returns an untyped pointer, so the compiler cannot check that name and fn belong together.
// err keeps the first miss only.
template <class Fn>
bool bind(void* handle, const char* name, Fn& fn, std::string& err) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!fn && err.empty()) err = std::string("libcurl lacks ") + name;
    return fn != nullptr;
}

Loaded load() {
    Loaded out;
    // Never closed: curl keeps global state and its dependants register exit handlers.
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror may return null, and a std::string cannot be built from that.
        const char* why = dlerror();
        out.err = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
        return out;
    }
    CurlLib& l = out.lib;
    std::string& e = out.err;
    // & rather than && looks up every name even after a miss.
    bool ok = bind(h, "curl_global_init", l.global_init, e) & bind(h, "curl_free", l.free, e) &
              bind(h, "curl_url", l.url, e) & bind(h, "curl_url_cleanup", l.url_cleanup, e) &
              bind(h, "curl_url_dup", l.url_dup, e) & bind(h, "curl_url_get", l.url_get, e) &
              bind(h, "curl_url_set", l.url_set, e) & bind(h, "curl_url_strerror", l.url_strerror, e) &
              bind(h, "curl_easy_init", l.easy_init, e) & bind(h, "curl_easy_cleanup", l.easy_cleanup, e) &
              bind(h, "curl_easy_setopt", l.easy_setopt, e) & bind(h, "curl_easy_perform", l.easy_perform, e) &
              bind(h, "curl_easy_getinfo", l.easy_getinfo, e) &
              bind(h, "curl_easy_strerror", l.easy_strerror, e) &
              bind(h, "curl_slist_append", l.slist_append, e) &
              bind(h, "curl_slist_free_all", l.slist_free_all, e);
    if (!ok) return out;
    if (CURLcode rc = l.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        out.err = std::string("libcurl initialisation failed: ") + l.easy_strerror(rc);
        return out;
    }
    out.ok = true;
    return out;
}

const Loaded& loaded() {
    static const Loaded once = load();  // thread-safe
    return once;
}

}  // namespace

errorUtil::Result<const CurlLib*> LoadCurl() {
    // The variable hides the function of the same name, even in its own initialiser, hence the
    // qualified call.
    const Loaded& loaded = webUtil::loaded();
    if (!loaded.ok) return errorUtil::Error::Refused(loaded.err);
    return &loaded.lib;
}

const CurlLib& LoadedCurl() { return loaded().lib; }

}  // namespace webUtil
