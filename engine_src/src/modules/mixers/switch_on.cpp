/*
 * Gates up to four channels per voice with a ramp between 0 and 1 that follows, sample by sample,
 * whether the switch plus its Mod CV reaches 0.5. set_param stores switches and layout in atomics,
 * and process reads them once per block, so a whole block runs with one layout. ramp_ carries each
 * channel's position from block to block; a waking voice or a pending reset sets it straight from
 * the switches. Voices whose sources are silent take a shorter path that still moves the ramps.
 */
#include "modules/mixers/switch_on.h"

#include <cmath>

#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

SwitchOn::SwitchOn(int type) {
    type_id = type;
    is_poly = true;
    // The ramps start open to agree with the switch defaults of 1, so without CV the first block
    // has no fade-in.
    for (auto& row : ramp_)
        for (float& r : row) r = 1.0f;
}

void SwitchOn::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kAll) {
        all_state_.store(value, std::memory_order_relaxed);
    } else if (index >= kChannel1 && index < kChannel1 + kMaxChannels) {
        channel_state_[index - kChannel1].store(value, std::memory_order_relaxed);
    } else if (index == kType) {
        type_.store(param_nearest(value), std::memory_order_relaxed);
    } else if (index == kMode) {
        stereo_.store(param_nearest(value) == 1, std::memory_order_relaxed);
    } else if (index == kCount) {
        const int r = param_nearest(value);
        // Turns the zero-based choice into a count of 1 to 4: 0 gives 1, 2 gives 3, 7 gives 4.
        // process indexes base and ramp_ with it, so it must not exceed kMaxChannels.
        count_.store(r < 0 ? 1 : (r < 3 ? r + 1 : 4), std::memory_order_relaxed);
    }
}

// Looks at the switches alone, not the Mod CV, so a channel held open only by CV starts at 0 and
// ramps up. It sets all four channels, including those above the count, whose ramps process leaves
// alone.
void SwitchOn::jump_to_switches(int voice) {
    const bool single = type_.load(std::memory_order_relaxed) != 0;
    const float all = all_state_.load(std::memory_order_relaxed);
    for (int c = 0; c < kMaxChannels; ++c) {
        const float b = single ? channel_state_[c].load(std::memory_order_relaxed) : all;
        ramp_[c][voice] = b >= 0.5f ? 1.0f : 0.0f;
    }
}

void SwitchOn::on_wake(int voice, float) {
    if (voice >= 0 && voice < kMaxVoices) jump_to_switches(voice);
}

void SwitchOn::panic() { reset_.raise(); }

// The Mod inlets are left out on purpose: CV cannot make a zero source sound, but it can still
// move a ramp.
bool SwitchOn::quiet_voice(int v, int count, bool stereo) const {
    for (int c = 0; c < count; ++c) {
        if (!input_row_known_zero(*this, stereo ? 3 * c : 2 * c, v)) return false;
        if (stereo && !input_row_known_zero(*this, 3 * c + 1, v)) return false;
    }
    return true;
}

void SwitchOn::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    // Returning before take() keeps a pending reset for the next block that has frames.
    if (frames < 1) return;
    if (reset_.take())
        for (int v = 0; v < kMaxVoices; ++v) jump_to_switches(v);
    // A full ramp lasts 1.5 ms: 72 samples at 48 kHz, a step of 1/72. With no positive rate the
    // step is 1, so the ramp jumps in one sample.
    const float step = sample_rate > 0.0f ? 1.0f / (sample_rate * 0.0015f) : 1.0f;
    const bool single = type_.load(std::memory_order_relaxed) != 0;
    const bool stereo = stereo_.load(std::memory_order_relaxed);
    const int count = count_.load(std::memory_order_relaxed);
    const float all = all_state_.load(std::memory_order_relaxed);
    float base[kMaxChannels];
    for (int c = 0; c < count; ++c) base[c] = single ? channel_state_[c].load(std::memory_order_relaxed) : all;
    const int voices = voice_count();

    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        if (quiet_voice(v, count, stereo)) {
            // Every source zero: ramp x 0 is +0.0f; the ramps still follow their switches.
            for (int c = 0; c < count; ++c) {
                const int mod_port = stereo ? 3 * c + 2 : 2 * c + 1;
                float r = ramp_[c][v];
                const float b = base[c];
                // With zero CV and the ramp already at its end, the loop below would change
                // nothing.
                if (input_row_known_zero(*this, mod_port, v) && (b + 0.0f >= 0.5f ? r == 1.0f : r == 0.0f)) continue;
                const float* mod = input_row(*this, mod_port, v);
                for (int i = 0; i < frames; ++i) {
                    if (b + mod[i] >= 0.5f) {
                        if (r < 1.0f) r = std::fmin(r + step, 1.0f);
                    } else if (r > 0.0f) {
                        r = std::fmax(r - step, 0.0f);
                    }
                }
                ramp_[c][v] = r;
            }
            silent_.write(*this, v, stereo ? 2 * count : count, frames);
            continue;
        }
        silent_.forget(v);
        for (int c = 0; c < count; ++c) {
            // Mono: In c, Mod c at 2c, 2c+1; Out c at c. Stereo: L, R, Mod at 3c..3c+2; L, R out at 2c, 2c+1.
            const int in_base = stereo ? 3 * c : 2 * c;
            const float* mod = input_row(*this, in_base + (stereo ? 2 : 1), v);
            const float* in_l = input_row(*this, in_base, v);
            // In mono this is the Mod row; it goes unread because out_r is then null.
            const float* in_r = input_row(*this, in_base + 1, v);
            float* out_l = output_row(*this, stereo ? 2 * c : c, v);
            float* out_r = stereo ? output_row(*this, 2 * c + 1, v) : nullptr;
            float r = ramp_[c][v];
            const float b = base[c];
            for (int i = 0; i < frames; ++i) {
                if (b + mod[i] >= 0.5f) {
                    // fmin and fmax land the ramp on exactly 1 or 0, which the equality test of
                    // the silent path relies on.
                    if (r < 1.0f) r = std::fmin(r + step, 1.0f);
                } else if (r > 0.0f) {
                    r = std::fmax(r - step, 0.0f);
                }
                if (out_l) out_l[i] = r * in_l[i];
                if (out_r) out_r[i] = r * in_r[i];
            }
            ramp_[c][v] = r;
        }
    }
}


}  // namespace tovra

TOVRA_DEFINE_CREATOR(SwitchOn) { return new SwitchOn(18); }
