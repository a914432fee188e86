/*
 * Keeps one decoded buffer per path string and lends out raw pointers to it. A lookup that misses
 * decodes with no lock held and then inserts the result under the lock. Eviction does not free: it
 * moves buffers from the map to a bin, and from there they go either to the reaper in batches or
 * to a direct delete. The lock covers the map, the bin and the version counter together, and
 * buffers are deleted or handed on after it is released.
 */
#include "samples/sample_cache.h"

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine_graph.h"
#include "engine_log.h"
#include "module_types.h"
#include "modules/samplers/sampler_module.h"
#include "reaper.h"
#include "samples/wav_decoder.h"
#include "spinlock.h"

namespace tovra {

namespace {

// Owns its buffers: each sits in the map or in the bin, not in both, so the destructor can delete
// the two sets one after the other.
struct SampleCache {
    SampleCache() { map.max_load_factor(1.0f); }
    ~SampleCache() {
        for (auto& kv : map) delete kv.second;
        for (SampleBuffer* b : bin) delete b;
    }

    ByteSpinLock lock;
    // Goes up by one per insertion and stays put on eviction. The first buffer gets 1, so a
    // load_version of 0 marks one that did not enter the cache.
    uint32_t version = 0;
    std::unordered_map<std::string, SampleBuffer*> map;
    std::vector<SampleBuffer*> bin;
};

SampleCache& cache() {
    static SampleCache c;
    return c;
}

// Built with the library so the first lookup does not construct it.
[[maybe_unused]] const bool g_cache_ready = (cache(), true);

void dispose_sample_buffer(void* p) { delete static_cast<SampleBuffer*>(p); }

}  // namespace

SampleBuffer* get_or_load_sample(const std::string& path) {
    SampleCache& c = cache();
    {
        SpinGuard g(c.lock);
        auto it = c.map.find(path);
        if (it != c.map.end()) return it->second;
    }
    std::unique_ptr<SampleBuffer> fresh;
    std::string error;
    try {
        fresh = std::make_unique<SampleBuffer>();
        if (!decode_wav_file(path.c_str(), *fresh, error)) fresh.reset();
    } catch (const std::bad_alloc&) {
        fresh.reset();
        error = "not enough memory";
    }
    if (!fresh) {
        log_line(2, "Sample cache: could not load '%s': %s", path.c_str(), error.c_str());
        return nullptr;
    }
    try {
        // The map is searched again because the lock was free during the decode. If another thread
        // has inserted the path, its buffer is returned and the duplicate in fresh is deleted
        // after the guard has gone.
        SpinGuard g(c.lock);
        auto it = c.map.find(path);
        if (it != c.map.end()) return it->second;  // another thread got there first
        c.map.emplace(path, fresh.get());
        fresh->load_version = ++c.version;
        return fresh.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int evict_unused_samples() {
    SampleCache& c = cache();
    int moved = 0;
    SpinGuard graph(g_audio_mutex);
    std::unordered_set<const SampleBuffer*> in_use;
    for (const auto& kv : rack) {
        if (!module_type::is_sample_player(kv.second->type_id)) continue;
        const auto* s = dynamic_cast<const SamplerModule*>(kv.second);
        if (!s) continue;
        if (const SampleBuffer* b = s->current_sample.load(std::memory_order_acquire)) in_use.insert(b);
    }
    SpinGuard g(c.lock);
    // Room for the worst case is taken before anything moves: a failed allocation here leaves map
    // and bin as they were, and the push_back calls below cannot throw between the two.
    c.bin.reserve(c.bin.size() + c.map.size());
    for (auto it = c.map.begin(); it != c.map.end();) {
        if (in_use.count(it->second)) {
            ++it;
            continue;
        }
        c.bin.push_back(it->second);
        it = c.map.erase(it);
        ++moved;
    }
    return moved > 0 ? 1 : 0;
}

void sample_garbage_collect() {
    SampleCache& c = cache();
    // A few at a time, so neither the lock is held while the reaper may free
    // (its fallback frees at once) nor the bin's storage is released here.
    constexpr int kBatch = 32;
    SampleBuffer* taken[kBatch];
    for (;;) {
        int n = 0;
        {
            // Called by the render at adoption: a cache held by a load waits
            // for a later adoption.
            TrySpinGuard g(c.lock);
            if (!g.owns()) return;
            while (n < kBatch && !c.bin.empty()) {
                taken[n++] = c.bin.back();
                c.bin.pop_back();
            }
        }
        if (n == 0) return;
        for (int i = 0; i < n; ++i) reaper_dispose(dispose_sample_buffer, taken[i]);
    }
}

void drain_sample_garbage_bin() {
    SampleCache& c = cache();
    // The swap empties the bin in constant time, so the slow deletes run without the lock.
    std::vector<SampleBuffer*> taken;
    {
        SpinGuard g(c.lock);
        taken.swap(c.bin);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) delete *it;
}

uint32_t get_sample_version_counter() {
    SampleCache& c = cache();
    SpinGuard g(c.lock);
    return c.version;
}

size_t sample_cache_entry_count() {
    SampleCache& c = cache();
    SpinGuard g(c.lock);
    return c.map.size();
}

size_t sample_garbage_count() {
    SampleCache& c = cache();
    SpinGuard g(c.lock);
    return c.bin.size();
}

}  // namespace tovra
