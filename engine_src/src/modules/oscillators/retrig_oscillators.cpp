/*
 * Renders sine, saw, triangle and pulse oscillators whose phase can restart when a gate rises. A
 * module's process call reaches render, which packs pointers to its phases, last gates, pitch memo
 * and smoothers into one argument block for retrig_kernel. The kernel first hands voices with
 * unchanging inputs to render_lanes, then renders the others in runs of eight frames, and finishes
 * leftover frames one at a time. These paths share the phase and last-gate arrays, so each must
 * leave both as they stand after its last frame, or the next path would click or miss an edge.
 */
#include "modules/oscillators/retrig_oscillators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "dsp/fast_math.h"
#include "dsp/param_values.h"
#include "engine_globals.h"
#include "node_factory.h"
#include "module.h"

namespace tovra {
namespace dsp_retrig {

namespace {

// Stands in for an inlet whose row a resized module does not have.
const float* zero_row() {
    static const float zeros[kMaxFrames] = {};
    return zeros;
}

// The result can be indexed up to kMaxFrames whether or not the port exists, so callers need no
// check of their own.
inline const float* inlet(const Module* m, int port, int voice) {
    if (port < 0 || static_cast<uint32_t>(port) >= m->num_inputs || !m->in_buffers) return zero_row();
    return m->in(port, voice);
}

// A null smoother leaves dst untouched, so its values stay at the zeros Sm8 was initialised with.
// A settled one gives its target eight times; a moving one advances once per frame.
void fill_run(SmoothedParameter* sp, float* dst) {
    if (!sp) return;
    if (sp->settled()) {
        const float t = sp->get_target();
        for (int k = 0; k < 8; ++k) dst[k] = t;
        return;
    }
    for (int k = 0; k < 8; ++k) dst[k] = sp->advance();
}

void fill_one(SmoothedParameter* sp, float* dst) {
    if (sp) dst[0] = sp->settled() ? sp->get_target() : sp->advance();
}

// The smoothers are shared by the voices, so this runs once per run or frame, outside the voice
// loop; stepping per voice would make a glide faster with more voices. With run false only element
// 0 is written, which is why the leftover frames read index 0.
void step_smoothers(const KernelArgs& a, Sm8& sm, bool run) {
    auto f = run ? fill_run : fill_one;
    f(a.fine, sm.fine);
    f(a.pitch_depth, sm.pitch_depth);
    f(a.fm_depth, sm.fm_depth);
    f(a.pw, sm.pw);
    f(a.pw_mod, sm.pw_mod);
}

// Eight frames of one voice without a sync edge.
void render_run(const KernelArgs& a, int v, int f0, const Sm8& sm, float base) {
    const Module* m = a.module;
    const float* voct = inlet(m, 0, v) + f0;
    const float* pmod = inlet(m, 1, v) + f0;
    const float* fm = inlet(m, 2, v) + f0;
    // Without pulse width, port 3 is the gate inlet, so it must not be read as modulation here.
    const float* pwm = a.has_pw_mod_inlet ? inlet(m, 3, v) + f0 : zero_row();
    float* out = a.module->out_buffers + port_offset(0, v) + f0;
    // The sum is left to grow past 1 during the run and wrapped once at the end, as frac_floor
    // wraps each read. From phase 0.75 with dt 0.125, the frames read 0.75, 0.875, 0.0 and so on,
    // and the sum of 1.75 is stored as 0.75.
    float running = a.phase[v];
    for (int k = 0; k < 8; ++k) {
        const float x = finite_or_zero(voct[k]) + base + sm.fine[k] * (1.0f / 1200.0f);
        const float f = pitch_to_frequency(x, finite_or_zero(pmod[k]), sm.pitch_depth[k], a.sr);
        const float dt = f / a.sr;
        // The check wraps the whole product, so an overflow of input times depth also reads as no
        // offset. An input of 0.1 at depth 0.5 shifts the read position by 0.4 of a cycle without
        // altering the stored phase.
        const float p = frac_floor(running + finite_or_zero(fm[k] * sm.fm_depth[k] * 8.0f));
        const float w = a.waveform == kPulse ? pulse_width(sm.pw[k], finite_or_zero(pwm[k]), sm.pw_mod[k]) : 0.5f;
        out[k] = waveform_value(a.waveform, p, dt, w, false) * 0.15f;
        running += dt;
    }
    a.phase[v] = running - floor_fast(running);
}

}  // namespace

// Renders one frame from smoother values already stepped by the caller, taken at idx. The gate is
// handled before the waveform, so the frame holding the edge already sounds from phase 0.
void step_scalar(const KernelArgs& a, int voice, int frame, const Sm8& sm, int idx, float base) {
    const Module* m = a.module;
    const float g = finite_or_zero(inlet(m, a.gate_inlet, voice)[frame]);
    // An edge needs the previous gate below 0.5: gates of 0.2 then 0.7 reset the phase, a
    // following 0.9 does not. The last gate is stored even with retrig off, so switching it on
    // under a held gate causes no reset.
    if (a.retrig && g >= 0.5f && a.prev_gate[voice] < 0.5f) a.phase[voice] = 0.0f;
    a.prev_gate[voice] = g;
    const float x = finite_or_zero(inlet(m, 0, voice)[frame]) + base + sm.fine[idx] / 1200.0f;
    const float f = pitch_to_frequency(x, finite_or_zero(inlet(m, 1, voice)[frame]), sm.pitch_depth[idx], a.sr);
    const float dt = f / a.sr;
    const float p = frac_floor(a.phase[voice] + finite_or_zero(inlet(m, 2, voice)[frame] * sm.fm_depth[idx] * 8.0f));
    const float pwm_in = a.has_pw_mod_inlet ? finite_or_zero(inlet(m, 3, voice)[frame]) : 0.0f;
    const float w = a.waveform == kPulse ? pulse_width(sm.pw[idx], pwm_in, sm.pw_mod[idx]) : 0.5f;
    a.module->out_buffers[port_offset(0, voice) + frame] = waveform_value(a.waveform, p, dt, w, true) * 0.15f;
    float ph = a.phase[voice] + dt;
    // One subtraction is enough while dt is at most 1: 0.75 plus 0.5 becomes 0.25.
    if (ph >= 1.0f) ph -= 1.0f;
    a.phase[voice] = ph;
}

namespace {

// True when frames [0, n) of the voice's row of port hold one finite value
// (returned in value); a row known to be zero is not read.
// kDirect: the module has the port, so the row needs no range check.
template <bool kDirect>
inline bool inlet_constant(const Module& m, int port, int voice, int n, float& value) {
    if (kDirect ? m.input_known_zero(port, voice) : input_row_known_zero(m, port, voice)) {
        value = 0.0f;
        return true;
    }
    const float* row = kDirect ? m.in(port, voice) : inlet(&m, port, voice);
    value = row[0];
    // A constant row of NaN or infinity is turned down here, because the lanes use the value as it
    // is while the other paths read such samples as 0.
    return std::isfinite(value) && row_holds_one_value(row, n);
}

// Renders the full runs of every awake voice whose inputs are constant over
// them, with the per-voice values worked out once, and marks those voices.
// `settled`: every smoother sits at its target.
void render_constant_voices(const KernelArgs& a, float base, int runs, bool settled, bool* done) {
    Module* m = a.module;
    if (g_retrig_kernel == 2 || runs < 1 || !(a.sr > 0.0f) || !settled) return;
    const int n = runs * 8;
    const float fine = a.fine->get_target();
    const float depth = a.pitch_depth->get_target();
    const float fm_depth = a.fm_depth->get_target();
    const bool pulse = a.waveform == kPulse;
    const bool pwm_inlet = pulse && a.has_pw_mod_inlet;
    // A pulse waveform needs both pulse width smoothers to be non-null; they are dereferenced here
    // without a check.
    const float pw = pulse ? a.pw->get_target() : 0.0f;
    const float pw_mod = pulse ? a.pw_mod->get_target() : 0.0f;
    Lane lanes[kMaxVoices];
    int count = 0;
    // With every inlet of the layout there, no row needs a range check.
    const bool direct = m->in_buffers && m->num_inputs > static_cast<uint32_t>(std::max(3, a.gate_inlet));
    // The tag type turns the choice between direct and checked access into a compile-time
    // constant, so the loop is built once for each case.
    auto voice_rows = [&](auto kind) {
        constexpr bool kDirect = decltype(kind)::value;
        for (int v = 0; v < a.voices; ++v) {
            if (!m->awake(v)) continue;
            float voct, pmod, fm, pwm = 0.0f;
            if (!inlet_constant<kDirect>(*m, 0, v, n, voct) || !inlet_constant<kDirect>(*m, 1, v, n, pmod) ||
                !inlet_constant<kDirect>(*m, 2, v, n, fm))
                continue;
            if (pwm_inlet && !inlet_constant<kDirect>(*m, 3, v, n, pwm)) continue;
            const bool gate_zero =
                kDirect ? m->input_known_zero(a.gate_inlet, v) : input_row_known_zero(*m, a.gate_inlet, v);
            const float* gate = gate_zero ? nullptr : (kDirect ? m->in(a.gate_inlet, v) : inlet(m, a.gate_inlet, v));
            if (a.retrig && !gate_zero) {
                bool edge = false;
                float prev = a.prev_gate[v];
                // The scan covers the full runs and works on a copy of the last gate. A voice
                // dropped for an edge therefore reaches the run loop with its stored gate
                // unchanged, and the edge is found again there.
                for (int k = 0; k < n && !edge; ++k) {
                    const float g = finite_or_zero(gate[k]);
                    edge = g >= 0.5f && prev < 0.5f;
                    prev = g;
                }
                if (edge) continue;
            }
            const float offset = fm * fm_depth * 8.0f;
            // The limit is 2^30, the bound Lane sets for its offset. The negated comparison also
            // turns away NaN, and such voices fall back to the run loop.
            if (!(std::fabs(offset) < 1073741824.0f)) continue;
            // The increment of the last block while its pitch inputs stay the same.
            const float key[6] = {voct, pmod, base, fine, depth, a.sr};
            float dt;
            // The key must hold everything dt depends on. If the pitch formula gains another
            // input, add it to the key, or a stale increment will be reused.
            if (!a.memo[v].find(key, dt)) {
                const float x = voct + base + fine * (1.0f / 1200.0f);
                dt = pitch_to_frequency(x, pmod, depth, a.sr) / a.sr;
                a.memo[v].keep(key, dt);
            }
            Lane& ln = lanes[count++];
            ln.voice = v;
            ln.phase = a.phase[v];
            ln.dt = dt;
            ln.offset = offset;
            ln.width = pulse ? pulse_width(pw, pwm, pw_mod) : 0.5f;
            // Frame n - 1 is the last one the lanes render, so a gate rising on the first leftover
            // frame is still seen as an edge.
            a.prev_gate[v] = gate_zero ? 0.0f : finite_or_zero(gate[n - 1]);
            done[v] = true;
        }
    };
    if (direct) voice_rows(std::true_type{});
    else voice_rows(std::false_type{});
    if (count == 0) return;
    render_lanes(a.waveform, lanes, count, runs, m);
    for (int l = 0; l < count; ++l) a.phase[lanes[l].voice] = lanes[l].phase;
}

}  // namespace

void retrig_kernel(const KernelArgs& a) {
    Module* m = a.module;
    if (!m->out_buffers || m->num_outputs < 1) return;
    // Offset from the reference pitch in octaves: octave 4 with tune 6 gives 1 + 0.5 = 1.5.
    const float base = (a.octave - 3.0f) + a.tune / 12.0f;
    // The coefficient is installed only in smoothers last run at another rate.
    SmoothedParameter* const sps[5] = {a.fine, a.pitch_depth, a.fm_depth, a.pw, a.pw_mod};
    bool rate_known = true, settled = true;
    for (const SmoothedParameter* sp : sps) {
        if (!sp) continue;
        rate_known = rate_known && !(a.sr > 0.0f && sp->last_sr != a.sr);
        settled = settled && sp->settled();
    }
    if (!rate_known) {
        const float coef = smoothing_coef(a.sr);
        for (SmoothedParameter* sp : sps)
            if (sp) sp->prepare(a.sr, coef);
    }
    bool constant[kMaxVoices] = {};
    render_constant_voices(a, base, a.frames / 8, settled, constant);
    bool all_constant = true;
    for (int v = 0; v < a.voices; ++v)
        if (m->awake(v) && !constant[v]) all_constant = false;
    // With every voice done the runs have nothing left to render, and the
    // smoothers are settled, so stepping them would change nothing.
    int f0 = all_constant ? a.frames / 8 * 8 : 0;
    // With 20 frames and nothing left for the run loop, f0 is 16 and the last four frames still
    // have to be rendered below.
    if (f0 == a.frames) return;
    Sm8 sm{};
    for (; f0 + 8 <= a.frames; f0 += 8) {
        step_smoothers(a, sm, true);
        for (int v = 0; v < a.voices; ++v) {
            if (!m->awake(v) || constant[v]) continue;
            const float* gate = inlet(m, a.gate_inlet, v) + f0;
            bool edge = false;
            if (a.retrig) {
                float prev = a.prev_gate[v];
                for (int k = 0; k < 8 && !edge; ++k) {
                    const float g = finite_or_zero(gate[k]);
                    edge = g >= 0.5f && prev < 0.5f;
                    prev = g;
                }
            }
            // render_run cannot reset the phase partway, so an edge anywhere in the eight frames
            // sends the whole run through step_scalar, with index k picking the smoother value of
            // each frame.
            if (edge) {
                for (int k = 0; k < 8; ++k) step_scalar(a, v, f0 + k, sm, k, base);
            } else {
                a.prev_gate[v] = finite_or_zero(gate[7]);
                render_run(a, v, f0, sm, base);
            }
        }
    }
    // Constant voices are not skipped here, since the lanes stopped at the last full run.
    for (; f0 < a.frames; ++f0) {
        step_smoothers(a, sm, false);
        for (int v = 0; v < a.voices; ++v)
            if (m->awake(v)) step_scalar(a, v, f0, sm, 0, base);
    }
}

}  // namespace dsp_retrig

RetrigOscBase::RetrigOscBase(int type, int waveform, bool has_pw, int gate_inlet)
    : has_pw_(has_pw), fixed_waveform_(waveform) {
    type_id = type;
    is_poly = true;
    gate_port = gate_inlet;
    writes_no_midi = true;
}

// Octave and Tune are loaded once, so a change made during the block takes effect in the next one.
// The kernel writes phases and gates straight into the module through the pointers.
void RetrigOscBase::render(int waveform, int frames, float sr) {
    dsp_retrig::KernelArgs a{};
    a.waveform = waveform;
    a.has_pw_mod_inlet = has_pw_;
    a.gate_inlet = gate_port;
    a.module = this;
    a.phase = phase_;
    a.prev_gate = prev_gate_;
    a.memo = memo_;
    a.octave = octave_.load(std::memory_order_relaxed);
    a.tune = tune_.load(std::memory_order_relaxed);
    a.fine = &fine_;
    a.pitch_depth = &pitch_depth_;
    a.fm_depth = &fm_depth_;
    a.pw = has_pw_ ? &pw_ : nullptr;
    a.pw_mod = has_pw_ ? &pw_mod_ : nullptr;
    a.retrig = retrig_.load(std::memory_order_relaxed);
    a.voices = voice_count();
    a.frames = frames;
    a.sr = sr;
    dsp_retrig::retrig_kernel(a);
}

void RetrigOscBase::set_common_param(int index, float value) {
    if (!std::isfinite(value)) return;  // refused: the phase must stay finite
    // Layout from Octave: Octave, Tune, Fine, Pitch Depth, FM Depth, [PW, PW Mod,] Retrig.
    switch (index) {
        case 0: octave_.store(value, std::memory_order_relaxed); return;
        case 1: tune_.store(value, std::memory_order_relaxed); return;
        case 2: fine_.set(value); return;
        case 3: pitch_depth_.set(value); return;
        case 4: fm_depth_.set(value); return;
        default: break;
    }
    // Retrig follows the pulse width pair, so index 5 is pulse width on modules that have it and
    // Retrig on the others. Unknown indices are ignored.
    if (has_pw_) {
        if (index == 5) pw_.set(std::clamp(value, -1.0f, 1.0f));
        else if (index == 6) pw_mod_.set(std::clamp(value, -1.0f, 1.0f));
        else if (index == 7) retrig_.store(value > 0.5f, std::memory_order_relaxed);
    } else if (index == 5) {
        retrig_.store(value > 0.5f, std::memory_order_relaxed);
    }
}

// The catch-up is given the pitch parameters alone, with Fine at its target; the pitch inlets play
// no part in it.
void RetrigOscBase::on_wake(int voice, float ms_asleep) {
    if (voice < 0 || voice >= kMaxVoices) return;
    phase_[voice] = wake_catch_up(phase_[voice], ms_asleep, octave_.load(std::memory_order_relaxed),
                                  tune_.load(std::memory_order_relaxed), fine_.get_target());
}

// Clearing the last gate means a gate still held high counts as a new edge on the next rendered
// frame when retrig is on.
void RetrigOscBase::panic() {
    for (int v = 0; v < kMaxVoices; ++v) phase_[v] = prev_gate_[v] = 0.0f;
}

SineOscRetrig::SineOscRetrig() : RetrigOscBase(0, dsp_retrig::kSine, false, 3) {}
void SineOscRetrig::process(int frames, float sr) { render(fixed_waveform_, frames, sr); }
void SineOscRetrig::set_param(int index, float value) { set_common_param(index, value); }

SawOscRetrig::SawOscRetrig() : RetrigOscBase(1, dsp_retrig::kSaw, false, 3) {
    input_rows_read_only = true;
    reads_signal_flags = false;
}
void SawOscRetrig::process(int frames, float sr) { render(fixed_waveform_, frames, sr); }
void SawOscRetrig::set_param(int index, float value) { set_common_param(index, value); }

TriOscRetrig::TriOscRetrig() : RetrigOscBase(4, dsp_retrig::kTriangle, false, 3) {}
void TriOscRetrig::process(int frames, float sr) { render(fixed_waveform_, frames, sr); }
void TriOscRetrig::set_param(int index, float value) { set_common_param(index, value); }

// Inlet 3 carries pulse width modulation here, which moves the gate to inlet 4.
SquareOscRetrig::SquareOscRetrig() : RetrigOscBase(5, dsp_retrig::kPulse, true, 4) {}
void SquareOscRetrig::process(int frames, float sr) { render(fixed_waveform_, frames, sr); }
void SquareOscRetrig::set_param(int index, float value) { set_common_param(index, value); }

MultiOscRetrig::MultiOscRetrig() : RetrigOscBase(6, dsp_retrig::kSaw, true, 4) {}
// shape_ is stored unclamped and limited here, so a value of 7 plays as 3, the pulse. The phase
// carries on across a change of shape.
void MultiOscRetrig::process(int frames, float sr) { render(std::clamp(shape_, 0, 3), frames, sr); }
void MultiOscRetrig::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == 0) {
        shape_ = param_truncate(value);
        return;
    }
    // Shape takes index 0, so the common layout starts one later: index 8 here is common index 7,
    // Retrig.
    if (index >= 1) set_common_param(index - 1, value);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SineOscRetrig) { return new SineOscRetrig(); }
TOVRA_DEFINE_CREATOR(SawOscRetrig) { return new SawOscRetrig(); }
TOVRA_DEFINE_CREATOR(TriOscRetrig) { return new TriOscRetrig(); }
TOVRA_DEFINE_CREATOR(SquareOscRetrig) { return new SquareOscRetrig(); }
TOVRA_DEFINE_CREATOR(MultiOscRetrig) { return new MultiOscRetrig(); }
