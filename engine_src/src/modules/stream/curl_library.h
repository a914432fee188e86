// libcurl, loaded the first time a stream starts. The stream input is the
// engine's only network client, and libcurl brings its TLS, SSH, Kerberos and
// LDAP libraries: mapping and relocating them cost every process that loads
// the engine about as much CPU as the rest of its libraries together, so a
// process whose patch powers no stream never loads them.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tovra::stream {

// The libcurl functions the stream input calls, bound by name.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_wait) multi_wait;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_easy_strerror) easy_strerror;
};

// The first call loads libcurl, binds every function and runs
// curl_global_init; later calls return the outcome of that one attempt. Null
// when the library or one of its functions is missing; the loader's text is
// then in `error`. Stream threads only (never the render thread).
const CurlLibrary* curl_library(std::string& error);

// Loads the library `name` (kept loaded) and binds every function into
// `out`; false with the reason in `error` when the library or a function is
// missing. curl_library() does this once with libcurl's own name.
bool load_curl_library(const char* name, CurlLibrary& out, std::string& error);

}  // namespace tovra::stream
