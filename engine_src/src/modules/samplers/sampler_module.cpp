/*
 * Gives sampler modules their shared parts: interpolated reading, file choice, sample switching
 * and a lock-free hand-over of display heads. load_file() and set_sample_index_async() pick an
 * entry of sample_files and pass its buffer to install(), which swaps current_sample under the
 * audio lock and raises a reload request for the render side. Head writers bracket their writes
 * with begin_display_heads() and end_display_heads(), so that get_display_heads() can detect a
 * torn copy. engine_get_sample() collects this state for a display node linked to a sample player.
 */
#include "modules/samplers/sampler_module.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <set>
#include <utility>

#include "engine_graph.h"
#include "module_types.h"
#include "reaper.h"
#include "samples/sample_cache.h"

namespace fs = std::filesystem;

namespace tovra {

namespace {

// Xorshift maps 0 to 0, so the start state must be nonzero. Each thread starts from this value and
// then runs its own sequence.
constexpr uint32_t kXorshiftStart = 0xB5297A4Du;
// Initial-exec: the render thread never allocates a TLS block on first use.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_xorshift_state = kXorshiftStart;

HdSincTable build_hd_sinc_table() {
    HdSincTable t{};
    const float pi = 3.14159265358979323846f;
    for (int p = 0; p <= 512; ++p) {
        const float frac = static_cast<float>(p) / 512.0f;
        for (int k = 0; k < 8; ++k) {
            // Tap k weighs the sample at i - 3 + k. At phase 0, x is 0 for k = 3, so that tap gets
            // 1 and the others practically 0; the cosine window closes at |x| = 4.
            const float x = frac + 3.0f - static_cast<float>(k);
            const float sinc = std::fabs(x) <= 1e-5f ? 1.0f : std::sin(pi * x) / (pi * x);
            const float w = 0.5f * (1.0f + std::cos(pi * x / 4.0f));
            t.taps[p][k] = sinc * w;
        }
    }
    return t;
}

// Built with the library so the render thread never builds it.
[[maybe_unused]] const bool g_sinc_ready = (hd_sinc_table(), true);

// A C++ remainder can be negative, so it is lifted by len: with ls 100 and len 50, j = 98 gives
// 148 and j = 150 gives 100.
inline int fold_index(int j, int ls, int len) {
    int r = (j - ls) % len;
    if (r < 0) r += len;
    return ls + r;
}

inline int clamp_index(int j, int n) { return j < 0 ? 0 : (j > n - 1 ? n - 1 : j); }

// Resolves links and dot segments so that two spellings of one file compare equal; on a file
// system error it falls back to tidying the text alone.
fs::path comparable_form(const std::string& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::path(p), ec);
    if (ec) return fs::path(p).lexically_normal();
    return c;
}

}  // namespace

uint32_t xorshift32_samplers() {
    uint32_t r = t_xorshift_state;
    r ^= r << 13;
    r ^= r >> 17;
    r ^= r << 5;
    t_xorshift_state = r;
    return r;
}

void reset_xorshift32_samplers() { t_xorshift_state = kXorshiftStart; }

const HdSincTable& hd_sinc_table() {
    static const HdSincTable table = build_hd_sinc_table();
    return table;
}

// The view borrows the buffer's memory and must not outlive it. n can shorten the view but not
// extend it past the buffer's frames.
SampleView sample_view(const SampleBuffer* buffer, int n) {
    SampleView v;
    if (!buffer || buffer->data.empty()) return v;
    v.data = buffer->data.data();
    v.channels = static_cast<int>(buffer->channels > 0 ? buffer->channels : 1);
    v.frames = std::max(0, std::min(n, buffer->frame_count()));
    return v;
}

float interpolate_edge(float hd, double pos, const SampleView& v, int channel, bool wrap, int ls, int le) {
    if (!v.data || v.frames < 1) return 0.0f;
    if (channel < 0 || channel >= v.channels) channel = 0;
    // The negated range test also catches NaN, and its limits keep the cast to int below in range.
    if (!(pos > -1.0e9 && pos < 1.0e9)) pos = 0.0;
    const int n = v.frames;
    if (wrap) {
        // Clamped bounds keep a folded index below n; an empty or reversed loop gets length 1 and
        // repeats frame ls.
        ls = std::clamp(ls, 0, n - 1);
        le = std::clamp(le, 0, n);
    }
    // The cast truncates toward zero: 10.25 gives i = 10 and t = 0.25, while -0.25 gives i = 0 and
    // t = -0.25.
    const int i = static_cast<int>(pos);
    const float t = static_cast<float>(pos - static_cast<double>(i));
    const int len = std::max(le - ls, 1);
    const size_t ch = static_cast<size_t>(v.channels);
    auto at = [&](int j) -> float {
        const int k = wrap ? fold_index(j, ls, len) : clamp_index(j, n);
        return v.data[static_cast<size_t>(k) * ch + channel];
    };
    if (hd > 0.5f) {
        // A negative fraction (positions below 0) takes the first phase.
        float q = t * 512.0f;
        if (!(q >= 0.0f)) q = 0.0f;
        int p = static_cast<int>(q);
        // t can round up to 1 in float, making q 512. Capping p before taking f then gives f = 1
        // on row 511, which selects row 512 without reading past the table.
        if (p > 511) p = 511;
        const float f = q - static_cast<float>(p);
        const HdSincTable& tab = hd_sinc_table();
        float m[8];
        for (int k = 0; k < 8; ++k) {
            const float c = tab.taps[p][k] + f * (tab.taps[p + 1][k] - tab.taps[p][k]);
            m[k] = c * at(i - 3 + k);
        }
        return ((m[0] + m[1]) + (m[2] + m[3])) + ((m[4] + m[5]) + (m[6] + m[7]));
    }
    // A cubic that passes through y0 at t = 0 and y1 at t = 1. On the ramp 0, 1, 2, 3 both a and b
    // vanish, so t = 0.5 gives 1.5.
    const float ym1 = at(i - 1), y0 = at(i), y1 = at(i + 1), y2 = at(i + 2);
    const float c = (y1 - ym1) * 0.5f;
    const float d = y0 - y1;
    const float w = c + d;
    const float a = w + d + (y2 - y0) * 0.5f;
    const float b = w + a;
    return ((a * t - b) * t + c) * t + y0;
}

float interpolate_sample(float hd, double pos, const SampleBuffer* buffer, int channel, bool wrap, int ls, int le,
                         int n) {
    const SampleView v = sample_view(buffer, n);
    if (!v.data || v.frames < 1) return 0.0f;
    if (channel < 0 || channel >= v.channels) channel = 0;
    if (wrap) {
        ls = std::clamp(ls, 0, v.frames - 1);
        le = std::clamp(le, 0, v.frames);
    }
    return interpolate_view(hd, pos, v, channel, wrap, ls, le);
}

bool sampler_natural_less(const std::string& a, const std::string& b) {
    return sample_listing::natural_less(a, b);
}

std::string sampler_leaf_u8(const std::string& path) { return fs::path(path).filename().string(); }

void sampler_flatten_dir(const std::string& folder, std::vector<std::string>& list) {
    std::set<sample_listing::FolderId> seen;
    sample_listing::flatten(fs::path(folder), list, seen, 0);
}

SamplerModule::SamplerModule() = default;
SamplerModule::~SamplerModule() = default;

// Rebuilds sample_files and looks up the path in it. With a root folder the list spans its whole
// tree, otherwise just the folder given or the one holding the file; a path that is not found
// leaves index 0.
void SamplerModule::load_file(const char* cpath) {
    const std::string path = cpath ? cpath : "";
    std::vector<std::string> files;
    int index = 0;
    std::error_code ec;
    if (!path.empty() && !root_folder.empty() && fs::is_directory(root_folder, ec)) {
        sampler_flatten_dir(root_folder, files);
        if (!files.empty() && fs::is_regular_file(path, ec)) {
            const fs::path want = comparable_form(path);
            for (size_t k = 0; k < files.size(); ++k) {
                if (comparable_form(files[k]) == want) {
                    index = static_cast<int>(k);
                    break;
                }
            }
        }
    } else {
        const fs::path p(path);
        const bool is_dir = !path.empty() && fs::is_directory(p, ec);
        const bool is_file = !path.empty() && !is_dir && fs::is_regular_file(p, ec);
        fs::path folder;
        bool have_folder = false;
        std::string target;
        if (is_dir) {
            folder = p;
            have_folder = true;
        } else if (is_file) {
            target = p.filename().string();
            if (p.has_parent_path()) {
                folder = p.parent_path();
                have_folder = true;
            }
        }
        if (have_folder) {
            const std::vector<fs::path> found = sample_listing::list_folder(folder);
            for (const fs::path& f : found) files.push_back(f.string());
            if (!target.empty()) {
                for (size_t k = 0; k < found.size(); ++k) {
                    // Leaf names suffice here, as the entries all come from one folder.
                    if (found[k].filename().string() == target) {
                        index = static_cast<int>(k);
                        break;
                    }
                }
            }
        } else if (is_file) {
            // A bare name such as kick.wav has no parent path, so it becomes the whole list.
            files.push_back(path);
        }
    }

    sample_files = std::move(files);
    sample_index = index;
    // The argument is evaluated before install() takes the lock, so the lock is not held while a
    // file loads. An empty list installs null.
    install(sample_files.empty() ? nullptr : get_or_load_sample(sample_files[static_cast<size_t>(index)]));
}

// Maps 0..1 onto the list: 0.6 with 5 files rounds 2.4 to index 2. Comparing as float before the
// cast pins out-of-range values to the ends, and NaN lands on 0.
void SamplerModule::set_sample_index_async(float value) {
    const int n = static_cast<int>(sample_files.size());
    if (n == 0) return;
    const float r = std::round(value * static_cast<float>(n - 1));
    int i = 0;
    if (r >= static_cast<float>(n - 1)) i = n - 1;
    else if (r > 0.0f) i = static_cast<int>(r);
    // An unchanged index returns before install(), so playing voices are not reset.
    if (i == sample_index) return;
    sample_index = i;
    install(get_or_load_sample(sample_files[static_cast<size_t>(i)]));
}

void SamplerModule::install(SampleBuffer* buffer) {
    SpinGuard g(g_audio_mutex);
    // Stored before the request is raised: process() takes the request and then loads the pointer,
    // so the other order could spend the reset on the old buffer.
    current_sample.store(buffer, std::memory_order_release);
    on_sample_loaded();
}

void SamplerModule::set_voice_active(int voice, bool active) {
    if (voice >= 0 && voice < kMaxVoices) voice_active[voice] = active;
}

// The flags drop at once, while the voices' own state waits until process() takes the request.
void SamplerModule::panic() {
    for (int v = 0; v < kMaxVoices; ++v) {
        voice_active[v] = false;
        last_voct[v] = 0.0f;
    }
    panic_request_.raise();
}

void SamplerModule::on_sample_loaded() { reload_request_.raise(); }

void SamplerModule::publish_display_heads() {
    begin_display_heads();
    end_display_heads(0);
}

// Makes the counter odd to mark a write in progress, and the fence orders that before the head
// writes. Each call needs its end_display_heads(), since readers reject odd values.
void SamplerModule::begin_display_heads() {
    display_head_seq.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

void SamplerModule::end_display_heads(int count) {
    display_head_count.store(std::clamp(count, 0, kMaxDisplayHeads), std::memory_order_relaxed);
    // Release order makes heads and count visible before the counter turns even again: 6 before, 7
    // while writing, 8 when done.
    display_head_seq.fetch_add(1, std::memory_order_release);
}

// Copies without a lock and gives up after four attempts instead of waiting for the writer. On
// failure count is 0 and out may hold a partial copy, so callers must go by count.
void SamplerModule::get_display_heads(DisplayHead* out, int capacity, int* count) const {
    if (count) *count = 0;
    if (!out || capacity < 1) return;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t s1 = display_head_seq.load(std::memory_order_acquire);
        if (s1 & 1u) continue;
        int n = std::clamp(display_head_count.load(std::memory_order_relaxed), 0, capacity);
        n = std::min(n, kMaxDisplayHeads);
        for (int k = 0; k < n; ++k) out[k] = display_heads[k];
        std::atomic_thread_fence(std::memory_order_acquire);
        // The same value before and after proves the copy whole; 8 and then 10 means a write
        // passed through, so it is repeated.
        if (display_head_seq.load(std::memory_order_relaxed) == s1) {
            if (count) *count = n;
            return;
        }
    }
}

}  // namespace tovra

using namespace tovra;

TOVRA_API void engine_get_sample(int display_node, int known_version, float* overview_min, float* overview_max,
                                 int capacity, int* bins, int* loop_start, int* loop_end, int* has_loop, int* frames,
                                 int* version, int* sampler_type, TovraDisplayHead* heads, int heads_capacity,
                                 int* head_count, float* left_min, float* left_max, float* right_min, float* right_max,
                                 int* channels) {
    if (bins) *bins = 0;
    if (loop_start) *loop_start = -1;
    if (loop_end) *loop_end = -1;
    if (has_loop) *has_loop = 0;
    if (frames) *frames = 0;
    if (version) *version = 0;
    if (sampler_type) *sampler_type = 0;
    if (head_count) *head_count = 0;
    if (channels) *channels = 1;

    // Locked by hand because the lock ends midway through the function; each return before that
    // point has to unlock.
    g_audio_mutex.lock();
    Module* display = find_node(display_node);
    if (!display || display->type_id != module_type::DisplayMultimode) {
        g_audio_mutex.unlock();
        return;
    }
    const int source_id = display->get_link_source(kCableSample - 1);
    Module* source = source_id >= 0 ? find_node(source_id) : nullptr;
    SamplerModule* sampler =
        source && module_type::is_sample_player(source->type_id) ? dynamic_cast<SamplerModule*>(source) : nullptr;
    if (!sampler) {
        g_audio_mutex.unlock();
        return;
    }
    if (sampler_type) *sampler_type = sampler->type_id;
    // Keeps the module alive while it is read outside the lock.
    ModulePin pin;
    g_audio_mutex.unlock();

    const SampleBuffer* buf = sampler->current_sample.load(std::memory_order_acquire);
    if (buf && buf->loaded) {
        if (version) *version = static_cast<int>(buf->load_version);
        if (channels) *channels = static_cast<int>(buf->channels);
        if (frames) *frames = buf->frame_count();
        if (loop_start) *loop_start = buf->loop_start;
        if (loop_end) *loop_end = buf->loop_end;
        if (has_loop) *has_loop = buf->has_loop ? 1 : 0;
        // A caller that polls can skip the copy: when known_version matches, bins stays 0 while
        // the scalar values are still filled in.
        if (overview_min && overview_max && static_cast<int>(buf->load_version) != known_version && capacity > 0) {
            const size_t cap = static_cast<size_t>(capacity);
            const size_t n = std::min({buf->overview_min.size(), buf->overview_max.size(), cap});
            std::copy_n(buf->overview_min.begin(), n, overview_min);
            std::copy_n(buf->overview_max.begin(), n, overview_max);
            if (bins) *bins = static_cast<int>(n);
            if (left_min && left_max) {
                const size_t m = std::min({buf->overview_l_min.size(), buf->overview_l_max.size(), cap});
                std::copy_n(buf->overview_l_min.begin(), m, left_min);
                std::copy_n(buf->overview_l_max.begin(), m, left_max);
            }
            if (right_min && right_max) {
                const size_t m = std::min({buf->overview_r_min.size(), buf->overview_r_max.size(), cap});
                std::copy_n(buf->overview_r_min.begin(), m, right_min);
                std::copy_n(buf->overview_r_max.begin(), m, right_max);
            }
        }
    }
    // Heads move while the sample stays the same, so they are fetched whatever the version.
    if (heads && heads_capacity >= 1) sampler->get_display_heads(heads, heads_capacity, head_count);
}
