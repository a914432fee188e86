/*
 * Reduces sample rate and bit depth per voice: a phase accumulator acts as a clock, and each wrap
 * captures a quantised input sample that is held until the next one. process() takes a pending
 * reset, handles bypass, then has smooth_rows advance the knobs once into per-frame rows shared by
 * all voices. Voices with zero inputs and zero holds skip the sample loop: they copy one common
 * output row, and advance_quiet_clocks moves their phases together, so their clocks stay in time
 * for when sound returns.
 */
#include "modules/effects/lofi_reducer.h"

#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "dsp/float8.h"
#include "modules/silent_rows.h"
#include "node_factory.h"

namespace tovra {

namespace {

// The clock floor in Hz; the octave limit below bounds the exponent before fast_exp2.
constexpr float kMinClockHz = 0.1f;
constexpr float kMaxModOctaves = 20.0f;

// round(x * levels) / levels, halves away from zero; levels 0 passes x.
inline float quantise(float x, float levels) { return levels > 0.0f ? std::round(x * levels) / levels : x; }

}  // namespace

LofiReducer::LofiReducer() {
    type_id = 41;
    is_poly = true;
    has_tail = true;
    skips_idle_voices = true;
}

void LofiReducer::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        // The floor of 1 bit keeps levels at 1 or more; 0 bits would give levels 0, which
        // quantise() takes as no reduction.
        case kBits: bits_.set(fx::clamp_to(value, 1.0f, 32.0f)); break;
        case kFreq: freq_.set(value); break;
        case kFreqDepth: freq_depth_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kMode: stereo_.store(fx::mode_is_stereo(value), std::memory_order_relaxed); break;
        default: break;
    }
}

void LofiReducer::panic() { reset_.raise(); }

void LofiReducer::reset_state() {
    power_.power.current = power_.power.get_target();
    bits_.current = bits_.get_target();
    freq_.current = freq_.get_target();
    freq_depth_.current = freq_depth_.get_target();
    // Mono and stereo holds are both cleared, whichever mode is active, so a later Mode change
    // finds no old level.
    for (int v = 0; v < kMaxVoices; ++v) phase_[v] = hold_[v] = hold_l_[v] = hold_r_[v] = 0.0f;
}

// Advances the smoothers, so it must run once per block and not once per voice; otherwise the
// glide speed would depend on the number of voices.
void LofiReducer::smooth_rows(int frames, float sr) {
    power_.power.prepare(sr);
    bits_.prepare(sr);
    freq_.prepare(sr);
    freq_depth_.prepare(sr);
    for (int i = 0; i < frames; ++i) {
        power_row_[i] = power_.power.advance();
        const float bits = bits_.advance();
        freq_row_[i] = freq_.advance();
        depth_row_[i] = freq_depth_.advance();
        // The power of two is computed only while the bit depth moves. From 32 bits up the row
        // carries 0, which switches quantising off.
        if (bits != cached_bits_) {
            cached_bits_ = bits;
            levels_ = std::exp2(bits) - 1.0f;
        }
        levels_row_[i] = bits >= 32.0f ? 0.0f : levels_;
    }
}

// Repeats the voice loop's arithmetic with input, hold and modulation at 0, so a quiet voice gets
// the same samples and clock steps. It reads the rows smooth_rows has just filled.
void LofiReducer::quiet_rows(int frames, float sr) {
    for (int i = 0; i < frames; ++i) {
        const float e = fx::clamp_to(depth_row_[i] * 0.0f, -kMaxModOctaves, kMaxModOctaves);
        float rate = freq_row_[i] * fast_exp2(e);
        if (!(rate >= kMinClockHz)) rate = kMinClockHz;
        if (rate > sr) rate = sr;
        step_row_[i] = rate / sr;
        quiet_row_[i] = fx::PowerFade::blend(0.0f, 0.0f, power_row_[i]);
    }
}

void LofiReducer::process(int frames, float sample_rate) {
    if (reset_.take()) reset_state();
    frames = clamp_block_frames(frames);
    const bool stereo = stereo_.load(std::memory_order_relaxed);
    const int voices = voice_count();
    // The modulation inlet follows the audio inlets, so its index depends on the mode.
    const int cv_port = stereo ? 2 : 1;

    if (power_.bypassed()) {
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            // Phase and hold restart from 0, so no level captured before the bypass is heard when
            // Power returns.
            phase_[v] = 0.0f;
            if (stereo) hold_l_[v] = hold_r_[v] = 0.0f;
            else hold_[v] = 0.0f;
            for (int c = 0; c < (stereo ? 2 : 1); ++c)
                if (float* out = output_row(*this, c, v)) fx::sanitize_row(input_row(*this, c, v), out, frames);
        }
        return;
    }
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    smooth_rows(frames, sample_rate);

    bool have_quiet = false;
    int quiet_voices[kMaxVoices];
    int quiet_count = 0;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        // Silent inputs are not enough: a voice still holding a level sounds until a later clock
        // tick captures the silence.
        const bool holds_zero = stereo ? is_plus_zero(hold_l_[v]) && is_plus_zero(hold_r_[v]) : is_plus_zero(hold_[v]);
        if (holds_zero && input_row_known_zero(*this, 0, v) && (!stereo || input_row_known_zero(*this, 1, v)) &&
            input_row_known_zero(*this, cv_port, v)) {
            if (!have_quiet) {
                quiet_rows(frames, sample_rate);
                have_quiet = true;
            }
            quiet_voices[quiet_count++] = v;
            const size_t bytes = sizeof(float) * static_cast<size_t>(frames);
            if (float* out = output_row(*this, 0, v)) std::memcpy(out, quiet_row_, bytes);
            if (float* out = stereo ? output_row(*this, 1, v) : nullptr) std::memcpy(out, quiet_row_, bytes);
            continue;
        }
        const float* cv = input_row(*this, cv_port, v);
        const float* in_l = input_row(*this, 0, v);
        // In mono, port 1 is the modulation inlet; in_r is then fetched but not read.
        const float* in_r = input_row(*this, 1, v);
        float* out_l = output_row(*this, 0, v);
        float* out_r = stereo ? output_row(*this, 1, v) : nullptr;
        float phase = phase_[v];
        float hl = stereo ? hold_l_[v] : hold_[v];
        float hr = hold_r_[v];
        for (int i = 0; i < frames; ++i) {
            const float levels = levels_row_[i];
            const float p = power_row_[i];
            const float xl = fx::sanitized(in_l[i]);
            const float xr = stereo ? fx::sanitized(in_r[i]) : 0.0f;
            // Depth 0.5 with a modulation value of 2 gives one octave, so 1000 Hz becomes about
            // 2000 Hz.
            const float e = fx::clamp_to(depth_row_[i] * fx::sanitized(cv[i]), -kMaxModOctaves, kMaxModOctaves);
            float rate = freq_row_[i] * fast_exp2(e);
            // Written as a negated test so that a NaN rate also lands on the floor. The cap below
            // keeps the step at 1 or less, so one subtraction is enough to wrap the phase.
            if (!(rate >= kMinClockHz)) rate = kMinClockHz;
            if (rate > sample_rate) rate = sample_rate;
            phase += rate / sample_rate;
            // At 12000 Hz and a 48 kHz rate the step is 0.25, so each fourth frame captures a
            // sample and already outputs it.
            if (phase >= 1.0f) {
                phase -= 1.0f;
                hl = quantise(xl, levels);
                if (stereo) hr = quantise(xr, levels);
            }
            if (out_l) out_l[i] = fx::PowerFade::blend(xl, hl, p);
            if (out_r) out_r[i] = fx::PowerFade::blend(xr, hr, p);
        }
        phase_[v] = phase;
        if (stereo) {
            hold_l_[v] = hl;
            hold_r_[v] = hr;
        } else {
            hold_[v] = hl;
        }
    }
    // Any quiet voice has caused quiet_rows to fill step_row_, which this call reads.
    if (quiet_count > 0) advance_quiet_clocks(quiet_voices, quiet_count, frames);
}

void LofiReducer::advance_quiet_clocks(const int* voice, int count, int frames) {
    // Sixteen lanes, each with the loop's steps; lanes beyond the quiet
    // voices stay at 0.
    float ph[kMaxVoices] = {};
    // Packs the quiet voices' phases into consecutive lanes. The array has full size because both
    // eight-lane loads happen whatever the count.
    for (int k = 0; k < count; ++k) ph[k] = phase_[voice[k]];
    F8 a = load8(ph), b = load8(ph + 8);
    const F8 one = splat8(1.0f);
    // Steps frame by frame instead of adding one total, so rounding and wraps follow the voice
    // loop and a voice can switch between the two paths without a clock jump.
    for (int i = 0; i < frames; ++i) {
        const F8 step = splat8(step_row_[i]);
        a = a + step;
        a = a >= one ? a - one : a;
        b = b + step;
        b = b >= one ? b - one : b;
    }
    store8(ph, a);
    store8(ph + 8, b);
    for (int k = 0; k < count; ++k) phase_[voice[k]] = ph[k];
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(LofiReducer) { return new LofiReducer(); }
