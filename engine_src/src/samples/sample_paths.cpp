/*
 * Finds the local file for a stored sample path and has a module load it. A path is first joined
 * to the resource root; if nothing of the wanted kind is there, shorter and shorter tails of it
 * are tried under that root. The load entry points do this under the graph lock, because the root
 * buffer and the node lookup depend on it, then pin the module and unlock for the slow load. They
 * lock again to see whether a sample player ended up with a sample.
 */
#include "samples/sample_paths.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "api_guard.h"
#include "engine_graph.h"
#include "module_types.h"
#include "modules/samplers/sampler_module.h"
#include "reaper.h"
#include "samples/sample_cache.h"
#include "tovra_api.h"

namespace tovra {

char g_resource_path[kResourcePathBytes] = {};

namespace {

bool names_regular_file(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_folder(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ends_with_separator(const std::string& s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// An empty path stays empty instead of turning into the root itself, which lets callers use the
// empty string for no file. With no root set, a relative path is returned as it is.
std::string join_to(const std::string& root, const std::string& path) {
    if (path.empty() || is_absolute_sample_path(path) || root.empty()) return path;
    return ends_with_separator(root) ? root + path : root + "/" + path;
}

}  // namespace

bool is_absolute_sample_path(const std::string& p) {
    if (p.empty()) return false;
    if (p[0] == '/' || p[0] == '\\') return true;
    return p.size() >= 3 && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

std::string resolve_sample_path_locked(const char* path) {
    return join_to(std::string(g_resource_path), path ? std::string(path) : std::string());
}

std::string recover_portable_sample_path(const char* path, bool want_folder) {
    if (!path || !*path || !g_resource_path[0]) return {};
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // A leading slash becomes a part of its own, and it resets the candidate to "/" below. The
    // first try for /a/b.wav is therefore that absolute path itself, before /a/b.wav and /b.wav
    // are looked for under the root.
    if (p[0] == '/') {
        parts.emplace_back("/");
        i = 1;
    }
    while (i <= p.size()) {
        const size_t slash = p.find('/', i);
        const size_t end = slash == std::string::npos ? p.size() : slash;
        // Empty pieces from doubled or trailing slashes are skipped.
        if (end > i) parts.push_back(p.substr(i, end - i));
        if (slash == std::string::npos) break;
        i = slash + 1;
    }
    if (parts.empty()) return {};
    const std::string root(g_resource_path);
    for (size_t first = 0; first < parts.size(); ++first) {
        std::string candidate = root;
        for (size_t k = first; k < parts.size(); ++k) {
            if (parts[k] == "/") {
                candidate = "/";
            } else {
                if (candidate.empty() || candidate.back() != '/') candidate += '/';
                candidate += parts[k];
            }
        }
        if (want_folder ? names_folder(candidate) : names_regular_file(candidate)) return candidate;
    }
    return {};
}

}  // namespace tovra

using namespace tovra;

namespace {

bool holds_sample(Module* m) {
    auto* s = dynamic_cast<SamplerModule*>(m);
    return s && s->current_sample.load(std::memory_order_acquire) != nullptr;
}

}  // namespace

// A null path clears the root. A longer one is cut to kResourcePathBytes - 1 bytes, which leaves
// room for the terminator.
TOVRA_API void engine_set_resource_path(const char* path) {
    SpinGuard g(g_audio_mutex);
    if (!path) {
        g_resource_path[0] = '\0';
        return;
    }
    const size_t n = strnlen(path, kResourcePathBytes - 1);
    std::memcpy(g_resource_path, path, n);
    g_resource_path[n] = '\0';
}

// Returns 0 for a null path, an unknown node, or a sample player left without a sample. An empty
// path skips the recovery, still reaches load_file and returns 1; modules that are not sample
// players also return 1, whatever the load did.
TOVRA_API int engine_load_sample(int node_id, const char* path) {
    if (!path) return 0;
    return api_guard("engine_load_sample", 0, [&] {
        SpinGuard lock(g_audio_mutex);
        Module* m = find_node(node_id);
        if (!m) return 0;
        const std::string given(path);
        std::string resolved = resolve_sample_path_locked(path);
        if (!given.empty() && !names_regular_file(resolved)) {
            std::string found = recover_portable_sample_path(path, false);
            if (!found.empty()) resolved = found;
        }
        // Decoding runs outside the lock; the pin keeps the module alive meanwhile.
        ModulePin pin;
        lock.unlock();
        m->load_file(resolved.c_str());
        if (given.empty()) return 1;
        SpinGuard g(g_audio_mutex);
        if (!module_type::is_sample_player(m->type_id)) return 1;
        return holds_sample(m) ? 1 : 0;
    });
}

TOVRA_API int engine_load_sample_rooted(int node_id, const char* root, const char* path) {
    if (!path) return 0;
    return api_guard("engine_load_sample_rooted", 0, [&] {
        SpinGuard lock(g_audio_mutex);
        Module* m = find_node(node_id);
        if (!m) return 0;
        // Stays null for other module types, for which the root is ignored and the load counts as
        // done.
        SamplerModule* sampler = module_type::is_sample_player(m->type_id) ? dynamic_cast<SamplerModule*>(m) : nullptr;
        const std::string given(path);
        std::string resolved = resolve_sample_path_locked(path);
        std::string resolved_root = resolve_sample_path_locked(root ? root : "");
        if (!resolved_root.empty() && !names_folder(resolved_root)) {
            std::string found = recover_portable_sample_path(root, true);
            if (!found.empty()) resolved_root = found;
        }
        if (!given.empty() && !names_regular_file(resolved)) {
            std::string found = recover_portable_sample_path(path, false);
            if (!found.empty()) resolved = found;
        }
        ModulePin pin;
        lock.unlock();
        // Set before load_file, so the root is already in place when the load runs.
        if (sampler) sampler->root_folder = resolved_root;
        m->load_file(resolved.c_str());
        if (!sampler || given.empty()) return 1;
        SpinGuard g(g_audio_mutex);
        return holds_sample(m) ? 1 : 0;
    });
}

TOVRA_API int engine_evict_unused_samples(void) {
    return api_guard("engine_evict_unused_samples", 0, [] {
        const int r = evict_unused_samples();
        // Raised only when a buffer went to the bin; a call that evicts nothing leaves the flag
        // alone.
        if (r) g_graph_dirty.store(true);
        return r;
    });
}
