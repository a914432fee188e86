// The base of the sample players: the sample list of a file or folder, the
// installed buffer from the sample cache, the play heads the waveform display
// reads, and the interpolating sample reader.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/smoothed_parameter.h"
#include "modules/samplers/sample_listing.h"
#include "module.h"
#include "reset_request.h"
#include "samples/sample_buffer.h"
#include "tovra_api.h"

namespace tovra {

// Playback-rate ratio of a sample player's Octave (index, 3 = as recorded),
// Tune (semitones) and Fine (cents).
inline double sampler_pitch_ratio(float fine, float octave, float tune) {
    return std::exp2(static_cast<double>(fine) / 1200.0 + (octave - 3.0) + tune / 12.0);
}

// The players' pan law: pan -1..1 to left and right gains (1 and 1 at the centre).
inline void sampler_pan_gains(float pan, float& gl, float& gr) {
    const double theta = (pan + 1.0) * 3.14159265358979323846 / 4.0;
    gl = static_cast<float>(1.4142 * std::cos(theta));
    gr = static_cast<float>(1.4142 * std::sin(theta));
}

// A play head (kind 0) or grain mark (kind 1) as the application draws it.
using DisplayHead = ::TovraDisplayHead;
static_assert(sizeof(DisplayHead) == 16, "DisplayHead is 16 bytes");
constexpr int kMaxDisplayHeads = 144;

// The sample players' noise: one xorshift32 state per thread.
uint32_t xorshift32_samplers();
// The next draw as a bipolar value in [-1, 1).
inline float xorshift32_bipolar() { return static_cast<float>(xorshift32_samplers()) * 4.656613e-10f - 1.0f; }
// Resets the calling thread's state to its start value.
void reset_xorshift32_samplers();

// 513 phases x 8 taps of windowed sinc, built when the library loads.
struct HdSincTable {
    float taps[513][8];
};
const HdSincTable& hd_sinc_table();

// One sample of channel `channel` at fractional frame pos. hd > 0.5 reads with
// the 8-tap sinc, else 4-point Hermite. With wrap, frame indices fold into
// [ls, le), else they clamp to [0, n - 1].
float interpolate_sample(float hd, double pos, const SampleBuffer* buffer, int channel, bool wrap, int ls, int le,
                         int n);

// The frames of a buffer as the render loop reads them, checked once per block.
struct SampleView {
    const float* data = nullptr;
    int channels = 1;
    int frames = 0;
};
// A view with frames limited to n and the loop limited to the frames.
SampleView sample_view(const SampleBuffer* buffer, int n);

// Reads near the edges: indices go through the fold or clamp rule.
float interpolate_edge(float hd, double pos, const SampleView& v, int channel, bool wrap, int ls, int le);

// interpolate_sample on a checked view (ls and le inside the frames).
__attribute__((always_inline)) inline float interpolate_view(float hd, double pos, const SampleView& v, int channel, bool wrap, int ls, int le) {
    if (!(pos > -1.0e9 && pos < 1.0e9)) pos = 0.0;
    const int i = static_cast<int>(pos);
    const float t = static_cast<float>(pos - static_cast<double>(i));
    const int lo = wrap ? ls : 0;
    const int hi = wrap ? le : v.frames;
    const size_t ch = static_cast<size_t>(v.channels);
    if (hd > 0.5f) {
        if (i - 3 < lo || i + 4 >= hi || !(t >= 0.0f && t < 1.0f)) return interpolate_edge(hd, pos, v, channel, wrap, ls, le);
        const float* y = v.data + static_cast<size_t>(i - 3) * ch + channel;
        const float q = t * 512.0f;
        const int p = static_cast<int>(q);
        const float f = q - static_cast<float>(p);
        const float* a = hd_sinc_table().taps[p];
        const float* b = a + 8;
        float m[8];
        for (int k = 0; k < 8; ++k) m[k] = (a[k] + f * (b[k] - a[k])) * y[k * ch];
        return ((m[0] + m[1]) + (m[2] + m[3])) + ((m[4] + m[5]) + (m[6] + m[7]));
    }
    if (i - 1 < lo || i + 2 >= hi) return interpolate_edge(hd, pos, v, channel, wrap, ls, le);
    const float* y = v.data + static_cast<size_t>(i - 1) * ch + channel;
    const float ym1 = y[0], y0 = y[ch], y1 = y[2 * ch], y2 = y[3 * ch];
    const float c = (y1 - ym1) * 0.5f;
    const float d = y0 - y1;
    const float w = c + d;
    const float a = w + d + (y2 - y0) * 0.5f;
    const float b = w + a;
    return ((a * t - b) * t + c) * t + y0;
}

// row[0..n) := x; the silence of a resting voice (+0) is one memset.
inline void fill_resting_row(float* row, int n, float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    if (bits == 0) std::memset(row, 0, sizeof(float) * static_cast<size_t>(n));
    else
        for (int i = 0; i < n; ++i) row[i] = x;
}

// True when every awake voice below `voices` rests and every smoother has
// settled: a block of resting voices then has no frames to step.
template <size_t N>
bool voices_and_smoothers_rest(const Module& m, const bool* resting, int voices, SmoothedParameter* const (&smoothers)[N]) {
    for (int v = 0; v < voices; ++v)
        if (!resting[v] && m.awake(v)) return false;
    for (SmoothedParameter* sp : smoothers)
        if (!sp->settled()) return false;
    return true;
}

// True when a sorts before b: digit runs compare as numbers, other bytes
// compare ASCII case-insensitively.
bool sampler_natural_less(const std::string& a, const std::string& b);
// The last component of a path as UTF-8.
std::string sampler_leaf_u8(const std::string& path);
// Appends the ".wav" files below folder: each folder's subfolders first (depth
// first, natural order), then its own files. Follows links but never into a
// folder it already listed, and stops at kMaxFolderDepth levels.
void sampler_flatten_dir(const std::string& folder, std::vector<std::string>& list);
constexpr int kMaxFolderDepth = sample_listing::kMaxFolderDepth;

class SamplerModule : public Module {
public:
    SamplerModule();
    ~SamplerModule() override;

    // Application thread, outside the graph lock: builds the sample list from
    // path and root_folder and installs the chosen entry (null when none).
    void load_file(const char* path) override;
    // Render thread, end of every block.
    void set_voice_active(int voice, bool active) override;
    // Application thread: clears the voice bookkeeping; the player resets its
    // voices at the start of its next block (panic_request_).
    void panic() override;

    // Graph lock held, right after a new sample (or none) was installed; the
    // player resets its play heads at its next block (reload_request_).
    virtual void on_sample_loaded();
    // Render thread, once per block from process(): the base publishes none.
    virtual void publish_display_heads();

    // Application thread, outside the graph lock: installs the list entry that
    // value (0..1) picks; nothing when the list is empty or the entry is current.
    void set_sample_index_async(float value);

    // Application thread: copies the published heads; count 0 after four torn reads.
    void get_display_heads(DisplayHead* out, int capacity, int* count) const;

    // Written under the graph lock; the render thread loads it once per block.
    std::atomic<SampleBuffer*> current_sample{nullptr};
    bool voice_active[kMaxVoices] = {};
    float last_voct[kMaxVoices] = {};
    // Application thread only.
    std::vector<std::string> sample_files;
    int32_t sample_index = 0;
    std::string root_folder;

    DisplayHead display_heads[kMaxDisplayHeads] = {};
    std::atomic<int32_t> display_head_count{0};
    std::atomic<uint32_t> display_head_seq{0};

protected:
    // Taken by the player at the start of its next block (render thread).
    ResetRequest panic_request_;
    ResetRequest reload_request_;

    // Render thread: bracket the writes into display_heads.
    void begin_display_heads();
    void end_display_heads(int count);

private:
    void install(SampleBuffer* buffer);
};

}  // namespace tovra
