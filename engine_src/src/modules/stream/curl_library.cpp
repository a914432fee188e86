/*
 * Opens libcurl at run time and fills a table of function pointers for the stream code to call
 * through. curl_library() performs the load once per process and keeps the outcome, either the
 * filled table or the error text, in file-level globals that later calls read.
 */
#include "modules/stream/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace tovra::stream {

namespace {

// libcurl's binary interface name, the same since version 7.16.
constexpr const char* kCurlLibraryName = "libcurl.so.4";

// Written only inside the call_once below and read after it, so these need no lock of their own.
CurlLibrary g_curl;
const CurlLibrary* g_loaded = nullptr;
std::string g_error;

// Fn is deduced from the slot, so each address is cast to the type curl's own header declares.
template <typename Fn>
bool bind(void* handle, const char* library, const char* name, Fn& slot, std::string& error) {
    void* address = dlsym(handle, name);
    if (!address) {
        error = std::string(library) + " has no " + name;
        return false;
    }
    slot = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

// The && chain stops at the first missing function, so the error names that one, and `out` is left
// untouched unless every bind succeeds.
bool load_curl_library(const char* name, CurlLibrary& out, std::string& error) {
    // RTLD_NOW makes unresolved symbols fail here rather than in a later call; RTLD_LOCAL keeps
    // the library's symbols from resolving references in libraries loaded afterwards.
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        error = text ? text : name;
        return false;
    }
    // The library stays loaded for the life of the process either way.
    CurlLibrary c{};
    const bool bound = bind(handle, name, "curl_global_init", c.global_init, error) &&
                       bind(handle, name, "curl_easy_init", c.easy_init, error) &&
                       bind(handle, name, "curl_easy_setopt", c.easy_setopt, error) &&
                       bind(handle, name, "curl_easy_perform", c.easy_perform, error) &&
                       bind(handle, name, "curl_easy_getinfo", c.easy_getinfo, error) &&
                       bind(handle, name, "curl_easy_cleanup", c.easy_cleanup, error) &&
                       bind(handle, name, "curl_slist_append", c.slist_append, error) &&
                       bind(handle, name, "curl_slist_free_all", c.slist_free_all, error) &&
                       bind(handle, name, "curl_multi_init", c.multi_init, error) &&
                       bind(handle, name, "curl_multi_add_handle", c.multi_add_handle, error) &&
                       bind(handle, name, "curl_multi_remove_handle", c.multi_remove_handle, error) &&
                       bind(handle, name, "curl_multi_perform", c.multi_perform, error) &&
                       bind(handle, name, "curl_multi_wait", c.multi_wait, error) &&
                       bind(handle, name, "curl_multi_cleanup", c.multi_cleanup, error) &&
                       bind(handle, name, "curl_multi_info_read", c.multi_info_read, error) &&
                       bind(handle, name, "curl_easy_strerror", c.easy_strerror, error);
    if (bound) out = c;
    return bound;
}

// Concurrent first callers wait in call_once until the load finishes. `error` is written only on
// failure.
const CurlLibrary* curl_library(std::string& error) {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!load_curl_library(kCurlLibraryName, g_curl, g_error)) return;
        g_curl.global_init(CURL_GLOBAL_DEFAULT);
        // Set last, so a non-null pointer means the functions are bound and the global init has
        // been called.
        g_loaded = &g_curl;
    });
    if (!g_loaded) error = g_error;
    return g_loaded;
}

}  // namespace tovra::stream
