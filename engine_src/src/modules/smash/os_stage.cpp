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
    // Allocated and written here, on the constructing thread: resizes within
    // the capacity never allocate.
    reserve_resident(buf_, static_cast<size_t>(cap_) * kLanes);
}

int VoiceRings::length_for(float sr) const {
    const float need = std::ceil(0.001f * max_ms_ * sr);
    if (!(need < static_cast<float>(cap_ - 4))) return cap_;
    return static_cast<int>(need) + 4;
}

void VoiceRings::ensure(int length) {
    length = std::clamp(length, 4, cap_);
    if (length == len_) return;
    len_ = length;
    buf_.resize(static_cast<size_t>(len_) * kLanes);
    clear();
}

void VoiceRings::clear() {
    std::fill(buf_.begin(), buf_.end(), 0.0f);
    std::fill_n(write_, kLanes, 0);
}

}  // namespace tovra::smash
