// libcurl, loaded on the first post. libcurl pulls in some thirty libraries (GnuTLS, Kerberos,
// LDAP, SSH...) whose start-up costs a few MiB of resident memory; a service that never posts
// should not pay for them.
#pragma once

#include <curl/curl.h>

#include "tessel/errorUtil/error.h"

namespace webUtil {

struct CurlLib {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_free) free;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_dup) url_dup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

/// The loaded and globally initialised library, or refused with the reason. Loading is tried
/// once; the outcome holds for the life of the process.
errorUtil::Result<const CurlLib*> LoadCurl();

/// The library after LoadCurl succeeded.
const CurlLib& LoadedCurl();

}  // namespace webUtil
