#include "modules/stream/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace tovra::stream {

namespace {

// libcurl's binary interface name, the same since version 7.16.
constexpr const char* kCurlLibraryName = "libcurl.so.4";

CurlLibrary g_curl;
const CurlLibrary* g_loaded = nullptr;
std::string g_error;

template <typename Fn>
bool bind(void* handle, const char* name, Fn& slot) {
    void* address = dlsym(handle, name);
    if (!address) {
        g_error = std::string(kCurlLibraryName) + " has no " + name;
        return false;
    }
    slot = reinterpret_cast<Fn>(address);
    return true;
}

void load() {
    void* handle = dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        g_error = text ? text : kCurlLibraryName;
        return;
    }
    CurlLibrary& c = g_curl;
    const bool bound = bind(handle, "curl_global_init", c.global_init) &&
                       bind(handle, "curl_easy_init", c.easy_init) &&
                       bind(handle, "curl_easy_setopt", c.easy_setopt) &&
                       bind(handle, "curl_easy_perform", c.easy_perform) &&
                       bind(handle, "curl_easy_getinfo", c.easy_getinfo) &&
                       bind(handle, "curl_easy_cleanup", c.easy_cleanup) &&
                       bind(handle, "curl_slist_append", c.slist_append) &&
                       bind(handle, "curl_slist_free_all", c.slist_free_all) &&
                       bind(handle, "curl_multi_init", c.multi_init) &&
                       bind(handle, "curl_multi_add_handle", c.multi_add_handle) &&
                       bind(handle, "curl_multi_remove_handle", c.multi_remove_handle) &&
                       bind(handle, "curl_multi_perform", c.multi_perform) &&
                       bind(handle, "curl_multi_wait", c.multi_wait) &&
                       bind(handle, "curl_multi_cleanup", c.multi_cleanup);
    // The library stays loaded for the life of the process either way.
    if (!bound) return;
    c.global_init(CURL_GLOBAL_DEFAULT);
    g_loaded = &g_curl;
}

}  // namespace

const CurlLibrary* curl_library(std::string& error) {
    static std::once_flag once;
    std::call_once(once, load);
    if (!g_loaded) error = g_error;
    return g_loaded;
}

}  // namespace tovra::stream
