/*
 * Shifts pitch by reading a delay line through two taps whose delays sweep half a cycle apart, so
 * that they read faster or slower than the line is written. process advances the smoothers and
 * steps one voice for the left side and, in stereo, another for the right. In a step, sweep moves
 * the phases and random offsets, then the input is written and both taps are read and faded by a
 * sine. step_silent moves the same state when the taps are known to give zero. A pending reset is
 * carried out before the block is processed.
 */
#include "modules/pitch_time/pitch_shifter.h"

#include <array>
#include <cmath>
#include <cstring>

#include "dsp/random.h"
#include "dsp/sanitize.h"
#include "modules/delays/delay_line.h"
#include "node_factory.h"

namespace tovra {

namespace {

// 2^((n - 12 o) / 12) (o + 1) for n = 0..12 whole semitones, o = n / 12.
const std::array<float, 13> kShiftRatios = [] {
    std::array<float, 13> r{};
    for (int n = 0; n <= 12; ++n) {
        const int o = n / 12;
        // n = 7 gives o = 0 and about 1.498; n = 12 gives o = 1, an exponent of 0 and so 2. The
        // factor o + 1 equals 2^o for o = 0 and 1 but not for 2, so the formula does not hold from
        // 24 semitones on.
        r[static_cast<size_t>(n)] = std::exp2(static_cast<float>(n - 12 * o) / 12.0f) * static_cast<float>(o + 1);
    }
    return r;
}();

// (u mod 255) / 255 of one xorshift draw.
float draw_unit255(uint32_t& rng) { return static_cast<float>((rng = xorshift32_next(rng)) % 255u) / 255.0f; }

}  // namespace

DaisyPitchShifter::DaisyPitchShifter() {
    type_id = 543;
    is_poly = false;
}

int DaisyPitchShifter::window_length(float sample_rate) {
    // 50 ms in samples, 2400 at 48 kHz. The lower limit keeps the later divisions by the window
    // valid, and the upper one bounds the sweep by the line length.
    const int d = saturate_int(static_cast<double>(sample_rate * 50.0f / 1000.0f + 0.5f), 2, kLineLength);
    return d;
}

float DaisyPitchShifter::shift_ratio(float shift) {
    const int n = saturate_int(std::fabs(shift), 0, 12);
    return kShiftRatios[static_cast<size_t>(n)];
}

// The delay crosses about one window per cycle, so the increment sets how far the read speed is
// from 1. With a window of 2400, shift 12 gives (2 - 1) / 2400: the delay shrinks by about one
// sample a frame and the tap reads at double speed. Shift -12 gives (1 - 1 / 2) / 2400 and half
// speed. Shift 0 leaves the taps still.
float DaisyPitchShifter::phase_increment(float shift, int window) {
    const float ratio = shift_ratio(shift);
    const float d = static_cast<float>(window);
    if (shift < 0.0f) return (1.0f - 1.0f / ratio) / d;
    const float inc = (ratio - 1.0f) / d;
    return inc > 0.0f ? inc : 0.0f;
}

void DaisyPitchShifter::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        case kMode: stereo_.store(fx::mode_is_stereo(value), std::memory_order_relaxed); break;
        case kMix: mix_.set(value); break;
        case kShift: shift_.set(fx::clamp_to(value, -12.0f, 12.0f)); break;
        case kFun: fun_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

void DaisyPitchShifter::panic() { reset_.raise(); }

void DaisyPitchShifter::PitchVoice::reset() {
    line.clear();
    write_pos = 0;
    phase[0] = prev_phase[0] = 0.0f;
    // Half a cycle from the first tap, so one is at full gain while the other is at 0. Setting
    // prev_phase as well keeps the next sweep from seeing a wrap.
    phase[1] = prev_phase[1] = 0.5f;
    for (int k = 0; k < 2; ++k) mod_target[k] = mod_coef[k] = mod_slewed[k] = 0.0f;
    rng = seed;
    zero_writes = kLineLength;  // cleared through
}

void DaisyPitchShifter::reset_state() {
    voice_l_.reset();
    voice_r_.reset();
    power_.power.current = power_.power.get_target();
    mix_.current = mix_.get_target();
    shift_.current = shift_.get_target();
    fun_.current = fun_.get_target();
}

void DaisyPitchShifter::PitchVoice::sweep(float shift, float fun, int window, float (&fade)[2]) {
    const float inc = phase_increment(shift, window);
    const float d = static_cast<float>(window);
    for (int k = 0; k < 2; ++k) {
        float ph = phase[k] + inc;
        if (ph >= 1.0f) ph -= 1.0f;
        phase[k] = ph;
    }
    // A wrapped sweep draws its tap's next offset and slew.
    for (int k = 0; k < 2; ++k) {
        if (prev_phase[k] > phase[k]) {
            mod_target[k] = (d * 0.5f) * (draw_unit255(rng) * fun);
            // The offset covers 0.0002 to 0.0012 of its remaining distance per frame, so it glides
            // to the new target instead of jumping.
            mod_coef[k] = 0.0002f + 0.001f * draw_unit255(rng);
        }
    }
    for (int k = 0; k < 2; ++k) {
        mod_slewed[k] += mod_coef[k] * (mod_target[k] - mod_slewed[k]);
        prev_phase[k] = phase[k];
        // The delay falls for upward shifts and rises for the others. At a wrap it jumps from one
        // end to the other, where the sine gain in step is about 0.
        fade[k] = shift > 0.0f ? 1.0f - phase[k] : phase[k];
    }
}

// Makes the same phase steps and random draws as step, so sound arriving after a silence finds the
// taps where the full loop would have put them. The line already holds +0 and needs no write.
void DaisyPitchShifter::PitchVoice::step_silent(float shift, float fun, int window) {
    float fade[2];
    sweep(shift, fun, window, fade);
    write_pos = (write_pos + 1) & kLineMask;
}

float DaisyPitchShifter::PitchVoice::step(float x, float shift, float fun, int window) {
    const float d = static_cast<float>(window);
    float fade[2];
    sweep(shift, fun, window, fade);
    float* buf = line.data();
    const float written = bounded_sample(x);  // a huge input cannot overflow the reads
    buf[write_pos] = written;
    // Tested by bits because -0 equals 0 as a float but is not the +0 that the silent path
    // assumes.
    uint32_t bits;
    std::memcpy(&bits, &written, sizeof bits);
    zero_writes = bits == 0 ? std::min(zero_writes + 1, kLineLength) : 0;
    float out = 0.0f;
    for (int k = 0; k < 2; ++k) {
        const float delay = (d - 1.0f) * fade[k] + mod_slewed[k];
        // The delay lies within [0, 1.5 x the line] (D at most the line
        // length, the offset at most D / 2): two adds bring it into range.
        float pos = static_cast<float>(write_pos) - delay;
        if (pos < 0.0f) pos += static_cast<float>(kLineLength);
        if (pos < 0.0f) pos += static_cast<float>(kLineLength);
        // Adding the line length to a tiny negative position can round to the line length itself,
        // which is slot 0 again. The negated test also catches NaN before the conversion to an
        // integer.
        if (!(pos >= 0.0f && pos < static_cast<float>(kLineLength))) pos = 0.0f;
        const int32_t i = static_cast<int32_t>(pos);
        const float t = pos - static_cast<float>(i);
        const float y = delay::catmull_rom(buf[(i - 1) & kLineMask], buf[i & kLineMask], buf[(i + 1) & kLineMask],
                                           buf[(i + 2) & kLineMask], t);
        // The gain is 0 at both ends of the sweep and 1 in the middle.
        out += y * lane::sine_turns(fade[k] * 0.5f);
    }
    write_pos = (write_pos + 1) & kLineMask;
    return out;
}

void DaisyPitchShifter::process(int frames, float sample_rate) {
    if (reset_.take()) reset_state();
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    const bool stereo = stereo_.load(std::memory_order_relaxed);
    fx::gather_voice0(*this, 0, frames, x_l_);
    if (stereo) fx::gather_voice0(*this, 1, frames, x_r_);
    float* out_l = output_row(*this, 0, 0);
    float* out_r = stereo ? output_row(*this, 1, 0) : nullptr;

    if (power_.bypassed() || !(sample_rate > 0.0f)) {
        for (int i = 0; i < frames; ++i) {
            if (out_l) out_l[i] = x_l_[i];
            if (out_r) out_r[i] = x_r_[i];
        }
        return;
    }
    const int window = window_length(sample_rate);
    SmoothedParameter* smoothers[] = {&power_.power, &mix_, &shift_, &fun_};
    for (SmoothedParameter* s : smoothers) s->prepare(sample_rate);
    // A silent input into lines that hold +0 throughout: the taps give +0.
    auto silent_row = [frames](const float* x) {
        uint32_t bits;
        std::memcpy(&bits, x, sizeof bits);
        return bits == 0 && row_holds_one_value(x, frames);
    };
    // In stereo both sides must qualify, since the loop below handles them together. The smoothers
    // still advance in it, so parameters keep gliding through silence.
    if (!full_loop_ && voice_l_.silent() && silent_row(x_l_) && (!stereo || (voice_r_.silent() && silent_row(x_r_)))) {
        for (int i = 0; i < frames; ++i) {
            const float p = power_.power.advance();
            const float m = mix_.advance();
            const float shift = shift_.advance();
            const float fun = fun_.advance();
            float l = 0.0f, r = 0.0f;
            if (p >= fx::kPowerSilentLevel) {
                const float wet = 0.0f;
                voice_l_.step_silent(shift, fun, window);
                l = (1.0f - p) * l + p * ((1.0f - m) * l + m * wet);
                if (stereo) {
                    voice_r_.step_silent(shift, fun, window);
                    r = (1.0f - p) * r + p * ((1.0f - m) * r + m * wet);
                }
            }
            if (out_l) out_l[i] = l;
            if (out_r) out_r[i] = r;
        }
        return;
    }
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        const float m = mix_.advance();
        const float shift = shift_.advance();
        const float fun = fun_.advance();
        float l = x_l_[i];
        float r = stereo ? x_r_[i] : 0.0f;
        // Below the silent level the voices are not stepped, so their lines and phases stand still
        // until Power rises.
        if (p >= fx::kPowerSilentLevel) {
            const float wet_l = voice_l_.step(l, shift, fun, window);
            l = (1.0f - p) * l + p * ((1.0f - m) * l + m * wet_l);
            if (stereo) {
                const float wet_r = voice_r_.step(r, shift, fun, window);
                r = (1.0f - p) * r + p * ((1.0f - m) * r + m * wet_r);
            }
        }
        if (out_l) out_l[i] = l;
        if (out_r) out_r[i] = r;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DaisyPitchShifter) { return new DaisyPitchShifter(); }
