/*
 * Runs one selected effect per block on the summed input and fades it against the dry signal with
 * the power control. set_param writes knobs from the application thread; process takes a pending
 * reset, gathers the inputs, reads Mode and Type once, and hands the chosen effect to run, or to
 * its bypass routine when the power is off. with_effect turns the Type number into a concrete
 * effect object, so run is instantiated for each effect type and relies on a shared set of calls:
 * each_smoother, values, mono, stereo and silence. Effects that are not selected keep their state
 * untouched, apart from the rotary glide.
 */
#include "modules/multifx/chorus_mod.h"

#include <algorithm>
#include <cmath>

#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

using mfx::ModEffect;

ChorusMod::ChorusMod() {
    type_id = 110;
    is_poly = false;
    has_tail = true;
}

void ChorusMod::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    auto clamped = [](float v) { return fx::clamp_to(v, 0.0f, 1.0f); };
    mfx::ModKnobs* k = mod_.knobs;
    switch (index) {
    case 0: power_.set(value); break;
    // Clamping keeps Type a valid Effect: -1 becomes 0 and 99 becomes 12.
    case 1: effect_type_.store(std::clamp(param_truncate(value), 0, kEffectCount - 1)); break;
    case 2: octaver_.direct.set(value); break;
    case 3: k[mfx::kChorusMember].rate.set(value); break;
    // Stored without a clamp; DimensionEffect::row limits it at each read.
    case 4: dimension_.mode.store(param_truncate(value)); break;
    case 5: k[mfx::kFlangerMember].rate.set(value); break;
    case 6: shifter_.shift.set(value); break;
    case 7: shrieker_.drive.set(value); break;
    case 8: k[mfx::kHarmonicTremoloMember].rate.set(value); break;
    case 9: vex_.pregain.set(value); break;
    case 10: k[mfx::kPhaserMember].rate.set(value); break;
    case 11: rotary_.speed.set(value); break;
    case 12: ensemble_.rate.set(value); break;
    case 13: pusher_.boost.set(value); break;
    case 14: k[mfx::kTremoloMember].rate.set(value); break;
    case 15: octaver_.up.set(value); break;
    case 16: k[mfx::kChorusMember].depth.set(value); break;
    case 17: dimension_.mix.set(value); break;
    case 18: k[mfx::kFlangerMember].depth.set(value); break;
    case 19: shifter_.mix.set(value); break;
    case 20: shrieker_.tone.set(value); break;
    case 21: k[mfx::kHarmonicTremoloMember].depth.set(value); break;
    case 22: vex_.fuzz.set(value); break;
    case 23: k[mfx::kPhaserMember].depth.set(value); break;
    // Scales the knob to milliseconds with a floor of 10: 0.5 gives 2500 ms, and 0 gives 10 ms
    // rather than no glide time.
    case 24: rotary_.glide_ms.store(std::max(value * 5000.0f, 10.0f), std::memory_order_relaxed); break;
    case 25: ensemble_.depth.set(value); break;
    case 26: pusher_.freq.set(value); break;
    case 27: k[mfx::kTremoloMember].depth.set(value); break;
    case 28: octaver_.down.set(value); break;
    // Color is held to 0..1 before it is set, unlike the rate, depth and mix of the same members.
    case 29: k[mfx::kChorusMember].color.set(clamped(value)); break;
    case 30: k[mfx::kFlangerMember].color.set(clamped(value)); break;
    case 31: shrieker_.level.set(value); break;
    case 32: k[mfx::kHarmonicTremoloMember].color.set(clamped(value)); break;
    case 33: vex_.filter.set(value); break;
    case 34: k[mfx::kPhaserMember].color.set(clamped(value)); break;
    case 35: rotary_.balance.set(value); break;
    case 36: ensemble_.mix.set(value); break;
    case 37: pusher_.bite.set(value); break;
    case 38: k[mfx::kTremoloMember].color.set(clamped(value)); break;
    case 39: k[mfx::kChorusMember].mix.set(value); break;
    case 40: k[mfx::kFlangerMember].mix.set(value); break;
    case 41: k[mfx::kHarmonicTremoloMember].mix.set(value); break;
    case 42: vex_.level.set(value); break;
    case 43: k[mfx::kPhaserMember].mix.set(value); break;
    case 44: rotary_.mix.set(value); break;
    case 45: k[mfx::kTremoloMember].mix.set(value); break;
    case 46:
    case 47:
    case 48:
    case 49:
    // Parameters 46 to 50 map to width[0] to width[4].
    case 50: mod_.width[index - 46].set(value); break;
    case 51: dimension_.width.set(value); break;
    case 52: stereo_mode_.store(fx::mode_is_stereo(value) ? 1 : 0); break;
    default: break;
    }
}

void ChorusMod::panic() { reset_.raise(); }

// Every smoother snaps to its target; lines, positions, phases, triangles and
// memories return to their start. Caches, Type, Sub-Mode, glide and Mode stay.
void ChorusMod::reset_state() {
    auto snap = [](SmoothedParameter& s) { s.current = s.get_target(); };
    snap(power_.power);
    // These knobs and widths live in mod_, so they are snapped directly rather than through
    // each_smoother.
    for (mfx::ModKnobs& k : mod_.knobs)
        for (SmoothedParameter* s : {&k.rate, &k.depth, &k.color, &k.mix}) snap(*s);
    for (SmoothedParameter& w : mod_.width) snap(w);
    // Passing true also reaches the smoothers that only the stereo form visits, such as the width
    // of DimensionEffect, whatever Mode is set.
    auto snap_all = [&](auto& e) { e.each_smoother(true, snap); };
    snap_all(octaver_);
    snap_all(dimension_);
    snap_all(shifter_);
    snap_all(ensemble_);
    snap_all(rotary_);
    snap_all(shrieker_);
    snap_all(vex_);
    snap_all(pusher_);
    mod_.reset();
    octaver_.reset();
    dimension_.reset();
    shifter_.reset();
    ensemble_.reset();
    rotary_.reset();
    shrieker_.reset();
    vex_.reset();
    pusher_.reset();
}

template <int M, class F>
void ChorusMod::with_member(F& fn) {
    // The members share the state in mod_; this object exists only for the call, so fn must not
    // keep a reference to it.
    ModEffect<M> e{mod_};
    fn(e);
}

template <class F>
void ChorusMod::with_effect(int type, F&& fn) {
    // fn is called with a different type in each case, so it has to be a generic callable. The
    // default case serves kTremolo, the one value without its own label.
    switch (type) {
    case kAnalogOctaver: fn(octaver_); break;
    case kChorus: with_member<mfx::kChorusMember>(fn); break;
    case kDimensionChorus: fn(dimension_); break;
    case kFlanger: with_member<mfx::kFlangerMember>(fn); break;
    case kFrequencyShifter: fn(shifter_); break;
    case kGreenShrieker: fn(shrieker_); break;
    case kHarmonicTremolo: with_member<mfx::kHarmonicTremoloMember>(fn); break;
    case kOctaVex: fn(vex_); break;
    case kPhaser: with_member<mfx::kPhaserMember>(fn); break;
    case kRotarySpeaker: fn(rotary_); break;
    case kStringEnsemble: fn(ensemble_); break;
    case kTreblePusher: fn(pusher_); break;
    default: with_member<mfx::kTremoloMember>(fn); break;
    }
}

// The block of one effect: the settled path when the power and every smoother
// the effect reads have arrived, else the moving path, which steps them per
// sample and passes samples dry (with the effect's silence rule) while the
// faded power is below the silent level.
template <class E>
void ChorusMod::run(E& e, int frames, float sr, bool stereo) {
    SmoothedParameter& pw = power_.power;
    // Power must also be at or above the silent level, because the settled loops have no dry
    // branch.
    bool settled = !always_step && pw.settled() && pw.current >= fx::kPowerSilentLevel;
    // The test covers only the smoothers this form reads, so an unfinished stereo width does not
    // hold a mono block on the moving path.
    if (settled) e.each_smoother(stereo, [&](SmoothedParameter& s) { settled = settled && s.settled(); });
    last_settled_ = settled;
    float* out_l = output_row(*this, 0, 0);
    // An output without a row goes to scratch, so the loops need no null test and the effect's
    // state still advances.
    if (!out_l) out_l = spare_out_[0];
    float* out_r = nullptr;
    if (stereo) {
        out_r = output_row(*this, 1, 0);
        if (!out_r) out_r = spare_out_[1];
    }
    if (settled) {
        // With nothing moving, one set of values serves the whole block.
        const auto v = e.values(sr, stereo);
        const float p = pw.current;
        if (stereo) {
            for (int i = 0; i < frames; ++i) {
                float wl, wr;
                e.stereo(in_l_[i], in_r_[i], v, sr, wl, wr);
                out_l[i] = fx::PowerFade::blend(in_l_[i], wl, p);
                out_r[i] = fx::PowerFade::blend(in_r_[i], wr, p);
            }
        } else {
            for (int i = 0; i < frames; ++i) out_l[i] = fx::PowerFade::blend(in_l_[i], e.mono(in_l_[i], v, sr), p);
        }
        return;
    }
    // The smoothers are prepared for this sample rate before the first advance. In each frame they
    // then advance before values() reads them, so the sample uses the new positions.
    pw.prepare(sr);
    e.each_smoother(stereo, [&](SmoothedParameter& s) { s.prepare(sr); });
    for (int i = 0; i < frames; ++i) {
        const float p = pw.advance();
        e.each_smoother(stereo, [](SmoothedParameter& s) { s.advance(); });
        const auto v = e.values(sr, stereo);
        const float xl = in_l_[i];
        if (p < fx::kPowerSilentLevel) {
            out_l[i] = xl;
            if (stereo) out_r[i] = in_r_[i];
            // The effect still gets its silence step, so its lines and phases keep time while the
            // output is dry.
            e.silence(stereo, v, sr);
            continue;
        }
        if (stereo) {
            float wl, wr;
            e.stereo(xl, in_r_[i], v, sr, wl, wr);
            out_l[i] = fx::PowerFade::blend(xl, wl, p);
            out_r[i] = fx::PowerFade::blend(in_r_[i], wr, p);
        } else {
            out_l[i] = fx::PowerFade::blend(xl, e.mono(xl, v, sr), p);
        }
    }
}

void ChorusMod::process(int frames, float sample_rate) {
    // Taken before the checks below, so a reset goes through even when the block is then refused.
    if (reset_.take()) reset_state();
    frames = clamp_block_frames(frames);
    // The effects divide by the rate. The negated comparison also catches NaN, and isfinite
    // catches infinity.
    if (frames < 1 || !(sample_rate > 0.0f) || !std::isfinite(sample_rate)) return;
    const float sr = sample_rate;
    // Done in every block, whichever effect is selected.
    rotary_.prepare_glide(sr);
    const bool stereo = stereo_mode_.load() == 1;
    fx::gather_voice0(*this, 0, frames, in_l_);
    if (stereo) fx::gather_voice0(*this, 1, frames, in_r_);
    const int type = effect_type_.load();

    if (power_.bypassed()) {
        // A bypassed block counts as not settled.
        last_settled_ = false;
        if (float* o = output_row(*this, 0, 0)) std::copy_n(in_l_, frames, o);
        if (stereo)
            if (float* o = output_row(*this, 1, 0)) std::copy_n(in_r_, frames, o);
        // The selected effect moves on by a whole block at once instead of sample by sample. For
        // DimensionEffect and EnsembleEffect that means the phases alone.
        with_effect(type, [&](auto& e) { e.bypass(frames, sr, stereo); });
        return;
    }
    with_effect(type, [&](auto& e) { run(e, frames, sr, stereo); });
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(ChorusMod) { return new ChorusMod(); }
