/*
 * Renders, for each awake voice, either a band-limited saw hard-synced to a hidden master phase or
 * a sine that is folded or phase-distorted. The mode is read once per block and picks one of two
 * render loops. Both step the shared smoothers once per frame, outside the voice loop, so the
 * voices hear the same parameter values and a sleeping voice does not hold them back. Sync keeps
 * its own pair of phases while Fold and PD share a third, so a mode change resumes from wherever
 * that set was left. Waking moves on only the phases of the current mode.
 */
#include "modules/oscillators/shaping_osc.h"

#include <algorithm>
#include <cmath>

#include "dsp/fast_math.h"
#include "dsp/param_values.h"
#include "modules/oscillators/osc_common.h"
#include "node_factory.h"

namespace tovra {

namespace {

enum Inlet : int { kVOct = 0, kPitchMod = 1, kFm = 2, kShapeMod1 = 3, kShapeMod2 = 4 };

// Fold: a triangle fold with period 4 in y = (1 + 4a) sin.
inline float fold_value(float sine, float a) {
    // With a = 0 the fold returns the sine unchanged, since y stays within -1 to 1. Beyond that it
    // turns back: y = 1 gives 1, y = 2 gives 0 and y = 3 gives -1. At a = 10 the peak y is 41.
    const float y = (1.0f + 4.0f * a) * sine;
    const float t = 0.25f * y + 0.25f;
    return 1.0f - 4.0f * std::fabs(frac_floor(t) - 0.5f);
}

// PD: the first half of the cycle squeezed into [0, k).
inline float pd_position(float q0, float d) {
    // d = 0 gives k = 0.5, which leaves the phase as it is. The caller caps d at 0.95, so k stays
    // at 0.025 or more and the division by k is defined.
    const float k = 0.5f * (1.0f - d);
    const float p = frac_floor(q0);
    // Both branches meet at 0.5 when p = k, so the warped phase has no jump there. With k = 0.025,
    // p = 0.0125 already maps to 0.25, the top of the sine.
    return p < k ? 0.5f * p / k : 0.5f + 0.5f * (p - k) / (1.0f - k);
}

}  // namespace

ShapingOsc::ShapingOsc() {
    osc::touch_zero_row();
    type_id = 94;
    is_poly = true;
}

void ShapingOsc::set_param(int index, float value) {
    // pitch_ gets the first look at the index, and the switch sees only what it does not take.
    // Dropping non-finite values here keeps them out of the smoothers.
    if (!std::isfinite(value) || pitch_.set(index, 1, value)) return;
    switch (index) {
        // Rendering and waking test only for kSync and kFold, so any other number behaves as PD.
        case 0: mode_ = param_truncate(value); break;
        case 5: fm_depth_.set(value); break;
        case 6: shape_.set(std::clamp(value, 0.0f, 1.0f)); break;
        case 7: shape_mod1_.set(std::clamp(value, -1.0f, 1.0f)); break;
        case 8: shape_mod2_.set(std::clamp(value, -1.0f, 1.0f)); break;
        default: break;
    }
}

void ShapingOsc::process(int frames, float sr) {
    // The negated comparison also turns away a NaN sample rate. The smoothers do not move in a
    // block that returns here.
    if (frames < 1 || !(sr > 0.0f) || !osc::has_output(this, 0)) return;
    osc::prepare_smoothers({&pitch_.fine, &pitch_.pitch_depth, &fm_depth_, &shape_, &shape_mod1_, &shape_mod2_}, sr);
    const int mode = mode_;  // read once per block
    if (mode == kSync)
        render_sync(frames, sr);
    else
        render_shaped(frames, sr, mode == kFold);
}

void ShapingOsc::render_sync(int frames, float sr) {
    const float base = pitch_.base();
    const float top = 0.49f * sr;
    const int voices = voice_count();
    for (int i = 0; i < frames; ++i) {
        const float fine = pitch_.fine.advance();
        const float pitch_depth = pitch_.pitch_depth.advance();
        const float fm_depth = fm_depth_.advance();
        const float s = shape_.advance();
        const float d1 = shape_mod1_.advance();
        const float d2 = shape_mod2_.advance();
        // Shape 0 gives a slave at the master's pitch, the default 0.1111111 gives about twice it,
        // and 1 gives ten times.
        const float r0 = std::clamp(1.0f + 9.0f * s, 1.0f, 10.0f);
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            const float fm = osc::PitchControls::frequency(base, osc::inlet(this, kVOct, v)[i], fine,
                                                           osc::inlet(this, kPitchMod, v)[i], pitch_depth, sr);
            const float pm = osc::input(osc::inlet(this, kFm, v)[i]) * fm_depth * 8.0f;
            // m counts decades of ratio, 3.321928 being log2(10). With r0 = 2, m = 0.5 gives about
            // 6.32, while m = 1 would give 20 and is held at 10.
            const float m = osc::input(osc::inlet(this, kShapeMod1, v)[i]) * d1 +
                            osc::input(osc::inlet(this, kShapeMod2, v)[i]) * d2;
            // The Shape Mod law is exponential here: r0 x 10^m.
            // (10^0 is exactly 1: no exponential without Shape Mod.)
            const float r =
                m == 0.0f ? r0 : std::clamp(r0 * std::exp2(std::clamp(m, -64.0f, 64.0f) * 3.321928f), 1.0f, 10.0f);
            const float fs = std::min(r * fm, top);
            const float dtm = fm / sr, dts = fs / sr;
            // Phase modulation shifts only the point that is read. The stored slave phase stays
            // free of it, so the modulation does not build up from frame to frame.
            const float p = osc::read_phase(slave_[v], pm);
            out(0, v)[i] = osc::blep_saw(p, dts) * 0.15f;
            float master = master_[v] + dtm;
            float slave = slave_[v] + dts;
            if (master >= 1.0f) {
                // The slave restarts at the part of this frame after the master's wrap.
                master -= 1.0f;
                // With dtm = 0.01 and a master going from 0.995 to 1.005, 0.005 is left over and t
                // = 0.5. The slave then restarts half an increment in, not at zero, which keeps
                // the sync point accurate to less than a frame.
                const float t = std::clamp(master / dtm, 0.0f, 1.0f);
                slave = dts * t;
                if (slave >= 1.0f) slave -= 1.0f;
            } else if (slave >= 1.0f) {
                // dts is at most 0.49, so one subtraction is enough.
                slave -= 1.0f;
            }
            master_[v] = master;
            slave_[v] = slave;
        }
    }
}

float ShapingOsc::shaped_frame(int v, int i, float base, float fine, float pitch_depth, float fm_depth, float s,
                               float d1, float d2, float sr, bool fold, bool exact) {
    const float f = osc::PitchControls::frequency(base, osc::inlet(this, kVOct, v)[i], fine,
                                                  osc::inlet(this, kPitchMod, v)[i], pitch_depth, sr);
    const float pm = osc::input(osc::inlet(this, kFm, v)[i]) * fm_depth * 8.0f;
    const float m =
        osc::input(osc::inlet(this, kShapeMod1, v)[i]) * d1 + osc::input(osc::inlet(this, kShapeMod2, v)[i]) * d2;
    const float q0 = osc::read_phase(phase_[v], pm);
    float value;
    if (fold) {
        // Shape and its modulation add linearly here, unlike in Sync: s = 0.3 with m = 0.2 gives a
        // = 5.
        const float a = std::clamp(10.0f * s + 10.0f * m, 0.0f, 10.0f);
        const float sine = exact ? std::sin(2.0f * kPi * q0) : fast_sin(q0);
        value = fold_value(sine, a);
    } else {
        const float d = std::clamp(0.95f * s + 0.95f * m, 0.0f, 0.95f);
        const float u = pd_position(q0, d);
        value = exact ? std::sin(2.0f * kPi * u) : fast_sin(u);
    }
    out(0, v)[i] = value * 0.15f;
    // Hands back the increment in turns and leaves phase_ alone, because the two callers wrap it
    // differently.
    return f / sr;
}

void ShapingOsc::render_shaped(int frames, float sr, bool fold) {
    const float base = pitch_.base();
    const int voices = voice_count();
    float fine[8], pd[8], fmd[8], s[8], d1[8], d2[8];
    int f0 = 0;
    // Runs of eight: the smoothers stepped eight times, the phase summed
    // over the run and wrapped once at its end.
    for (; f0 + 8 <= frames; f0 += 8) {
        for (int k = 0; k < 8; ++k) {
            fine[k] = pitch_.fine.advance();
            pd[k] = pitch_.pitch_depth.advance();
            fmd[k] = fm_depth_.advance();
            s[k] = shape_.advance();
            d1[k] = shape_mod1_.advance();
            d2[k] = shape_mod2_.advance();
        }
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            // Kept for on_wake, which has no inlet value of its own to work from.
            last_voct_[v] = osc::input(osc::inlet(this, kVOct, v)[f0 + 7]);
            const float start = phase_[v];
            float running = start;
            for (int k = 0; k < 8; ++k) {
                // shaped_frame reads its phase from phase_, so the running sum must be stored
                // before each call.
                phase_[v] = running;
                running += shaped_frame(v, f0 + k, base, fine[k], pd[k], fmd[k], s[k], d1[k], d2[k], sr, fold, false);
            }
            // Eight increments can pass several turns, so the whole part is removed: 2.4 becomes
            // 0.4.
            phase_[v] = running - floor_fast(running);
        }
    }
    // Frames left over after the runs of eight: a block of 20 leaves four. These use the library
    // sine and wrap on every frame.
    for (; f0 < frames; ++f0) {
        const float fi = pitch_.fine.advance(), p = pitch_.pitch_depth.advance(), fm = fm_depth_.advance();
        const float sh = shape_.advance(), m1 = shape_mod1_.advance(), m2 = shape_mod2_.advance();
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            last_voct_[v] = osc::input(osc::inlet(this, kVOct, v)[f0]);
            const float dt = shaped_frame(v, f0, base, fi, p, fm, sh, m1, m2, sr, fold, true);
            phase_[v] = osc::advance_phase(phase_[v], dt);
        }
    }
}

void ShapingOsc::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices || !std::isfinite(ms)) return;
    if (mode_ == kSync) {
        const float ratio = std::clamp(1.0f + 9.0f * shape_.get_target(), 1.0f, 10.0f);
        master_[voice] = pitch_.wake(master_[voice], ms);
        // The slave turns ratio times as fast, so its sleep is stretched instead of its pitch: 10
        // ms at ratio 2 counts as 20 ms. The ratio comes from the Shape target alone, without the
        // Shape Mod inlets.
        slave_[voice] = pitch_.wake(slave_[voice], ms * ratio);
    } else {
        // Fold and PD catch up at the pitch the voice last had.
        phase_[voice] =
            wake_catch_up(phase_[voice], ms, pitch_.octave + last_voct_[voice], pitch_.tune, pitch_.fine.get_target());
    }
}

void ShapingOsc::panic() {
    for (int v = 0; v < kMaxVoices; ++v) master_[v] = slave_[v] = phase_[v] = last_voct_[v] = 0.0f;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(ShapingOsc) { return new ShapingOsc(); }
