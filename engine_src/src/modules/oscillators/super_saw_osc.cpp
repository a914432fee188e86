/*
 * Renders seven detuned saws per voice, weights them into a mono or stereo sum and removes DC from
 * the result. Detune and Mix are turned into per-slot frequency ratios and left and right weights,
 * which must be up to date for a frame before its slots are rendered. Two paths do the rendering,
 * one slot at a time or eight lanes at once, and both work on the same phases and filter states.
 * The eighth slot has zero gain and only fills the last lane.
 */
#include "modules/oscillators/super_saw_osc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "dsp/float8.h"
#include "modules/oscillators/osc_common.h"
#include "node_factory.h"

namespace tovra {

namespace {

enum Inlet : int { kVOct = 0, kPitchMod = 1 };

// Slot 0 is the undetuned centre, slots 1 to 6 are pairs below and above it, and slot 7 is
// padding.
constexpr float kDetuneMul[SuperSawOsc::kSlots] = {0.0f, -1.0f, 1.0f, -0.666f, 0.666f, -0.333f, 0.333f, 0.0f};
// Scaled by Detune, so the saws move out from the centre as they are detuned. At full Detune slot
// 1 is hard left and slot 2 hard right.
constexpr float kPanOffset[SuperSawOsc::kSlots] = {0.0f, -0.5f, 0.5f, -0.334f, 0.333f, -0.167f, 0.166f, 0.0f};

// Quarter-wave polynomials for angles in [0, pi/2].
inline float cos_quarter(float t) {
    // Evaluated from the highest power inwards, giving 1 - t^2/2 + t^4 q. It holds only for the
    // quarter wave, so callers must keep the angle in range.
    const float t2 = t * t;
    float q = std::fma(t2, 0.000024433157f, -0.0013887316f);
    q = std::fma(t2, q, 0.041666646f);
    return 1.0f - 0.5f * t2 + t2 * t2 * q;
}
inline float sin_quarter(float t) {
    const float t2 = t * t;
    float q = std::fma(t2, -0.00019515296f, 0.008332161f);
    q = std::fma(t2, q, -0.16666655f);
    return std::fma(t * t2, q, t);
}

}  // namespace

SuperSawOsc::SuperSawOsc() {
    osc::touch_zero_row();
    type_id = 93;
    is_poly = true;
    // Sets the scattered starting phases, so the saws do not begin in step.
    panic();
}

void SuperSawOsc::set_param(int index, float value) {
    if (!std::isfinite(value) || pitch_.set(index, 0, value)) return;
    switch (index) {
        case 4: detune_.set(std::clamp(value, 0.0f, 1.0f)); break;
        case 5: mix_.set(std::clamp(value, 0.0f, 1.0f)); break;
        // Values from 0.5 up to but not including 1.5 select stereo; anything else is mono.
        case 6: stereo_ = std::trunc(value + 0.5f) == 1.0f; break;
        default: break;
    }
}

void SuperSawOsc::rebuild_tables(float D, float M, bool detune_changed) {
    if (detune_changed) {
        // The square gives finer control at low settings: D = 0.5 spreads the outer pair by 12.5
        // cents and D = 1 by 50, a ratio of about 1.029 for slot 2.
        const float cents = 50.0f * D * D;
        for (int s = 0; s < kSlots; ++s) {
            ratio_[s] = fast_exp2(cents * kDetuneMul[s] / 1200.0f);
            if (table_stereo_) {
                // With D in 0 to 1 and offsets within 0.5 either way, theta stays in 0 to pi/2,
                // the range the polynomials need. The centre sits at pi/4, about 0.707 on each
                // side.
                const float theta = (D * kPanOffset[s] + 0.5f) * (kPi * 0.5f);
                pan_l_[s] = cos_quarter(theta);
                pan_r_[s] = sin_quarter(theta);
            }
        }
        last_detune_ = D;
    }
    // Constant power: g^2 + 6 (M g)^2 = 1.
    const float g = 1.0f / std::sqrt(6.0f * M * M + 1.0f);
    const float side = M * g;
    for (int s = 0; s < kSlots; ++s) {
        const float gain = s == 0 ? g : (s == 7 ? 0.0f : side);
        wl_[s] = table_stereo_ ? pan_l_[s] * gain : gain;
        wr_[s] = table_stereo_ ? pan_r_[s] * gain : gain;
    }
    last_mix_ = M;
}

void SuperSawOsc::process(int frames, float sr) {
    if (frames < 1 || !(sr > 0.0f) || !osc::has_output(this, 0)) return;
    osc::prepare_smoothers({&pitch_.fine, &pitch_.pitch_depth, &detune_, &mix_}, sr);
    // The tables are rebuilt on the first frame of every block (and so pick
    // up a Mode change), then only when Detune or Mix moved.
    last_detune_ = last_mix_ = -1.0f;
    // One copy serves the whole block, so the tables and the output path agree on the mode even if
    // stereo_ is set meanwhile. The -1 above lies outside the 0 to 1 range of both controls, so
    // the first comparison finds a change and the pans are computed for this mode.
    table_stereo_ = stereo_;
    const bool stereo = table_stereo_;
    // Port 1 exists only once the module has been given its second row.
    const bool right_row = stereo && osc::has_output(this, 1);
    const float base = pitch_.base();
    const float top = 0.49f * sr;
    const int voices = voice_count();
    if (scalar_slots_) {
        // Frame by frame, every voice's slots one at a time.
        for (int i = 0; i < frames; ++i) {
            const float fine = pitch_.fine.advance();
            const float pitch_depth = pitch_.pitch_depth.advance();
            const float D = detune_.advance();
            const float M = mix_.advance();
            const bool dchange = D != last_detune_;
            // A move of Mix alone skips the ratios and pans, which depend only on Detune.
            if (dchange || M != last_mix_) rebuild_tables(D, M, dchange);
            for (int v = 0; v < voices; ++v) {
                if (!awake(v)) continue;
                const float f = osc::PitchControls::frequency(base, osc::inlet(this, kVOct, v)[i], fine,
                                                              osc::inlet(this, kPitchMod, v)[i], pitch_depth, sr);
                float l = 0.0f, r = 0.0f;
                float* ph = phase_[v];
                for (int s = 0; s < kSlots; ++s) {
                    const float fs = std::clamp(ratio_[s] * f, 0.001f, top);
                    const float dt = fs / sr;
                    const float saw = osc::blep_saw(ph[s], dt);
                    ph[s] = osc::advance_phase(ph[s], dt);
                    l += wl_[s] * saw;
                    r += wr_[s] * saw;
                }
                if (!stereo) {
                    // Mono and stereo have separate filter states, so after a Mode change each
                    // filter goes on from its own last values.
                    out(0, v)[i] = 0.2f * osc::dc_block(l, mono_x_[v], mono_y_[v]);
                } else {
                    out(0, v)[i] = 0.2f * osc::dc_block(l, left_x_[v], left_y_[v]);
                    // The right filter runs even when there is no right row to write, so its state
                    // keeps following the signal.
                    const float right = 0.2f * osc::dc_block(r, right_x_[v], right_y_[v]);
                    if (right_row) out(1, v)[i] = right;
                }
            }
        }
        return;
    }
    // A chunk of frames at a time: the smoothers and tables of each frame
    // first, then each voice through the chunk with its eight slots side by
    // side (the operations of blep_saw, advance_phase and the clamp; the
    // weighted saws summed in slot order).
    constexpr int kChunk = 64;
    // Each frame needs its own copy of the tables because the voice loop runs after all of them
    // are built; reading the members there would give every frame the chunk's last values. A row
    // is eight floats, 32 bytes, so each one starts on an aligned address.
    alignas(32) float fine_c[kChunk], depth_c[kChunk], ratio_c[kChunk][kSlots], wl_c[kChunk][kSlots],
        wr_c[kChunk][kSlots];
    for (int f0 = 0; f0 < frames; f0 += kChunk) {
        const int m = std::min(kChunk, frames - f0);
        for (int i = 0; i < m; ++i) {
            fine_c[i] = pitch_.fine.advance();
            depth_c[i] = pitch_.pitch_depth.advance();
            const float D = detune_.advance();
            const float M = mix_.advance();
            const bool dchange = D != last_detune_;
            if (dchange || M != last_mix_) rebuild_tables(D, M, dchange);
            std::memcpy(ratio_c[i], ratio_, sizeof ratio_);
            std::memcpy(wl_c[i], wl_, sizeof wl_);
            std::memcpy(wr_c[i], wr_, sizeof wr_);
        }
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            const float* voct = osc::inlet(this, kVOct, v) + f0;
            const float* pmod = osc::inlet(this, kPitchMod, v) + f0;
            float* out_l = out(0, v) + f0;
            float* out_r = right_row ? out(1, v) + f0 : nullptr;
            // Phases and filter states are held in locals through the chunk and must be written
            // back after it.
            F8 p = load8(phase_[v]);
            float lx = stereo ? left_x_[v] : mono_x_[v], ly = stereo ? left_y_[v] : mono_y_[v];
            float rx = right_x_[v], ry = right_y_[v];
            for (int i = 0; i < m; ++i) {
                const float f = osc::PitchControls::frequency(base, voct[i], fine_c[i], pmod[i], depth_c[i], sr);
                F8 fs = load8(ratio_c[i]) * f;
                // The floor of 0.001 Hz keeps dt above zero, as the wrap correction divides by it.
                // The ceiling keeps dt at or below 0.49.
                fs = fs < splat8(0.001f) ? splat8(0.001f) : (splat8(top) < fs ? splat8(top) : fs);
                const F8 dt = fs / sr;
                F8 saw = 2.0f * p - 1.0f;
                // poly_blep: a lane near the wrap on either side takes its
                // correction (the first case first); the others take 0.
                const I8 rise = p < dt;
                const I8 fall = ~rise & (p > 1.0f - dt);
                // The divisions are skipped when no lane is near its wrap.
                if (any8(rise | fall)) {
                    // With dt = 0.01, p = 0.005 gives u1 = 0.5 and b1 = -0.25, lifting the saw
                    // from -0.99 to -0.74. On the other side p = 0.995 gives b2 = 0.25 and lowers
                    // it from 0.99 to 0.74, which rounds off the jump.
                    const F8 u1 = p / dt;
                    const F8 b1 = 2.0f * u1 - u1 * u1 - 1.0f;
                    const F8 u2 = (p - 1.0f) / dt;
                    const F8 b2 = u2 * u2 + 2.0f * u2 + 1.0f;
                    saw = saw - (rise ? b1 : (fall ? b2 : F8{}));
                } else {
                    saw = saw - F8{};
                }
                const F8 next = p + dt;
                // dt is below 1, so a single subtraction per lane is enough to wrap.
                p = next >= splat8(1.0f) ? next - 1.0f : next;
                const F8 pl = load8(wl_c[i]) * saw;
                float l = 0.0f;
                // Float addition depends on order, so summing the lanes in pairs could change the
                // last bits.
                for (int s = 0; s < kSlots; ++s) l += pl[s];
                out_l[i] = 0.2f * osc::dc_block(l, lx, ly);
                if (stereo) {
                    const F8 pr = load8(wr_c[i]) * saw;
                    float r = 0.0f;
                    for (int s = 0; s < kSlots; ++s) r += pr[s];
                    const float right = 0.2f * osc::dc_block(r, rx, ry);
                    if (out_r) out_r[i] = right;
                }
            }
            store8(phase_[v], p);
            if (stereo) {
                // Only the states of the active mode are stored; in mono the right pair was loaded
                // but not used.
                left_x_[v] = lx, left_y_[v] = ly, right_x_[v] = rx, right_y_[v] = ry;
            } else {
                mono_x_[v] = lx, mono_y_[v] = ly;
            }
        }
    }
}

void SuperSawOsc::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices || !std::isfinite(ms)) return;
    const double f = pitch_.base_exact();
    // Repeats the cents formula of rebuild_tables from the Detune target, in double precision
    // because a long sleep can add up to many turns.
    const double d = 50.0 * detune_.get_target() * detune_.get_target();
    // Stops before slot 7, whose phase cannot be heard.
    for (int s = 0; s < 7; ++s) {
        const double fs = std::max(f * std::exp2(kDetuneMul[s] * d / 1200.0), 0.001);
        phase_[voice][s] = advance_turns(phase_[voice][s], (ms / 1000.0) * fs);
    }
}

void SuperSawOsc::panic() {
    // Golden-ratio scatter over all 128 slots.
    for (int v = 0; v < kMaxVoices; ++v) {
        for (int s = 0; s < kSlots; ++s) {
            // The multiplier 8 equals the slot count, so each voice and slot pair gets its own
            // number. Voice 0 starts at 0.618 and 0.236, and voice 1 at 9 x 0.618034, which leaves
            // about 0.562.
            const float x = static_cast<float>(8 * v + s + 1) * 0.618034f;
            phase_[v][s] = x - std::floor(x);
        }
        mono_x_[v] = mono_y_[v] = left_x_[v] = left_y_[v] = right_x_[v] = right_y_[v] = 0.0f;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SuperSawOsc) { return new SuperSawOsc(); }
