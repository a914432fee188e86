#include "modules/smash/os_stage.h"

#include <algorithm>
#include <atomic>

#include "resident_pages.h"

namespace tovra::smash {

namespace {

float emphasis_for(int n, bool one_pole) {
    if (n >= 4) return one_pole ? 0.22f : 0.29f;
    if (n == 2) return one_pole ? 0.05f : 0.06f;
    return 0.0f;
}

// The standard biquad low-pass at w with alpha = sin w / d.
void lowpass_section(float w, float d, float& b0, float& b1, float& b2, float& a1, float& a2) {
    const float cw = std::cos(w);
    const float alpha = std::sin(w) / d;
    const float a0 = 1.0f + alpha;
    b0 = (1.0f - cw) / 2.0f / a0;
    b1 = (1.0f - cw) / a0;
    b2 = b0;
    a1 = -2.0f * cw / a0;
    a2 = (1.0f - alpha) / a0;
}

}  // namespace

OsCoefs butterworth_set(float sr, int n) {
    OsCoefs k;
    const float w = 6.2831855f * 0.475f * sr / (static_cast<float>(n) * sr);
    lowpass_section(w, 1.0823922f, k.b0a, k.b1a, k.b2a, k.a1a, k.a2a);
    lowpass_section(w, 2.6131258f, k.b0b, k.b1b, k.b2b, k.a1b, k.a2b);
    k.emphasis = emphasis_for(n, false);
    k.one_pole = 0;
    return k;
}

OsCoefs one_pole_set(float sr, int n) {
    OsCoefs k;
    k.b0a = 1.0f - std::exp(-6.2831855f * 1.4f * sr / (static_cast<float>(n) * sr));
    k.emphasis = emphasis_for(n, true);
    k.one_pole = 1;
    return k;
}

int make_lane_masks(int32_t masks[kLanes], bool group_active[2], const uint8_t voice_on[kLanes], int voices) {
    for (int v = 0; v < kLanes; ++v) masks[v] = (v < voices && voice_on[v] == 1) ? -1 : 0;
    const int groups = voices <= 0 ? 0 : (voices + 7) / 8;
    for (int g = 0; g < 2; ++g) {
        group_active[g] = false;
        for (int v = 8 * g; v < 8 * g + 8; ++v) group_active[g] = group_active[g] || masks[v] != 0;
    }
    return groups;
}

uint64_t smash_next_instance_tag() {
    static std::atomic<uint64_t> counter{0x5A50001ull};
    return counter.fetch_add(0x9E3779B9ull, std::memory_order_relaxed);
}

void VoiceRng::seed_all(uint64_t s) {
    seed = s;
    uint32_t* words[4] = {s0, s1, s2, s3};
    for (int i = 0; i < kLanes; ++i)
        for (int k = 0; k < 4; ++k) {
            const uint64_t x = s + static_cast<uint64_t>(i + k + 2) * kSplitMixGamma;
            const uint32_t w = static_cast<uint32_t>(splitmix64_mix(x) >> 32);
            words[k][i] = w ? w : 0xA5A5A5A5u;
        }
}

VoiceRings::VoiceRings(float max_ms) : max_ms_(max_ms) {
    cap_ = static_cast<int>(std::ceil(0.001f * max_ms * kReservedRate)) + 4;
    // Reserved here, on the constructing thread, and read as zeros: length
    // changes within it never allocate.
    buf_ = static_cast<float*>(zero_block_reserve(block_floats() * sizeof(float)));
}

VoiceRings::~VoiceRings() { zero_block_free(buf_, block_floats() * sizeof(float)); }

void VoiceRings::touch_voices(int from, int to) {
    from = std::clamp(from, 0, kLanes);
    to = std::clamp(to, from, kLanes);
    if (to <= resident_.load(std::memory_order_relaxed)) return;
    from = std::max(from, resident_.load(std::memory_order_relaxed));
    // Voice v's ring lies within v x cap .. (v + 1) x cap at every length;
    // the range is not in use, so writing its pages keeps whatever is used.
    const size_t cap = static_cast<size_t>(cap_);
    make_block_resident(buf_ + static_cast<size_t>(from) * cap, static_cast<size_t>(to - from) * cap * sizeof(float));
    resident_.store(to, std::memory_order_release);
}

void VoiceRings::zero_rings(int length) {
    // The render writes only voices below the polyphony; a polyphony raised
    // without touch_voices (a module used outside the engine's graph) still
    // has its voices cleared.
    const int voices = std::max(resident_.load(std::memory_order_acquire),
                                std::min(current_polyphony.load(std::memory_order_relaxed), kLanes));
    std::fill_n(buf_, static_cast<size_t>(voices) * static_cast<size_t>(length), 0.0f);
}

int VoiceRings::length_for(float sr) const {
    const float need = std::ceil(0.001f * max_ms_ * sr);
    if (!(need < static_cast<float>(cap_ - 4))) return cap_;
    return static_cast<int>(need) + 4;
}

void VoiceRings::ensure(int length) {
    length = std::clamp(length, 4, cap_);
    if (length == len_) return;
    // What the old length wrote is zeroed too: the new layout may read it.
    zero_rings(std::max(length, len_));
    len_ = length;
    std::fill_n(write_, kLanes, 0);
}

void VoiceRings::clear() {
    zero_rings(len_);
    std::fill_n(write_, kLanes, 0);
}

}  // namespace tovra::smash
