/*
 * Amplifies mono or stereo audio by a per-voice envelope, shaped by a response law and by the
 * velocity captured at the gate's rising edge. process carries out a pending reset, reads the
 * stereo switch, checks the ports that layout needs and calls the matching render_vca
 * instantiation. That template supplies the envelope engine with three hooks: one prepares shared
 * parameter rows, one latches velocity and one writes the samples. Envelope state and velocity
 * persist per voice; the parameter rows are scratch shared by all instances and are refilled as
 * rendering proceeds.
 */
#include "modules/envelopes/multimode_vca.h"

#include <cmath>
#include <initializer_list>

#include "node_factory.h"

namespace tovra {

namespace {

// Indices 0 to 11 are stage times, 12 to 14 the three selectors and amounts named here, 15 to 23
// curve amounts and 24 the stereo switch.
constexpr int kResponseIndex = 12;
constexpr int kVelSensIndex = 13;
constexpr int kCurveIndex = 14;
constexpr int kFirstCurveAmountIndex = 15;
constexpr int kLastCurveAmountIndex = 23;
constexpr int kStereoIndex = 24;
constexpr int kModInlets = 8;

// Port positions of one signal path.
struct VcaPorts {
    int channels;
    int gate_in;
    int vel_in;
    int env_out;
};
// The second audio inlet and outlet of the stereo layout push the gate, velocity and envelope
// ports up by one.
constexpr VcaPorts kMonoPorts{1, 1, 2, 1};
constexpr VcaPorts kStereoPorts{2, 2, 3, 2};

// The smoothed Response and Vel Sens of the current block, shared by every
// VCA object. Render thread only, once built: the VCA constructor builds it,
// so that its pages are written on the application thread.
struct VcaRows {
    float resp[kMaxFrames];
    float vs[kMaxFrames];
    VcaRows() {
        // Zero-filled static storage keeps its pages untouched until written.
        for (float* row : {resp, vs}) {
            // Without volatile the compiler could drop these stores, since static storage already
            // holds zeros.
            volatile float* r = row;
            for (int i = 0; i < kMaxFrames; ++i) r[i] = 0.0f;
        }
    }
};
VcaRows& vca_rows() {
    // Built on the first call. The constructor makes that call, so the render thread finds the
    // rows ready.
    static VcaRows rows;
    return rows;
}

// One block of a VCA: envelope, velocity capture and gain per sample.
template <bool Modulated, bool Stereo, class Ctx>
void render_vca(MultimodeVCA& m, int frames, float sr, Ctx& ctx) {
    constexpr VcaPorts ports = Stereo ? kStereoPorts : kMonoPorts;
    const int voices = m.voice_count();
    const int32_t mode = m.params.mode.load(std::memory_order_relaxed);
    const int32_t curve = m.params.curve.load(std::memory_order_relaxed);
    SmoothedParameter* cells[kEnvRows];
    m.params.column(mode, cells);

    VcaRows& rows = vca_rows();
    // A resting voice with silent sources: in x 0 and level 0 on every outlet.
    bool to_run[kMaxVoices];
    // A voice can rest only if its audio is silent as well; in stereo both inlets must be. The
    // outlet count covers the audio outlets and the envelope.
    env_voices_to_run(
        m, m.env, m.silent_rows, voices, frames, ports.gate_in, ports.env_out + 1,
        [&](int v) { return input_row_known_zero(m, 0, v) && (!Stereo || input_row_known_zero(m, 1, v)); }, to_run);
    const float* gates[kMaxVoices];
    voice_input_rows(m, ports.gate_in, voices, gates);
    const float* vel_in = m.in(ports.vel_in, 0);
    const float* in_l = m.in(0, 0);
    // In mono the right-hand pointers repeat the left ones, so they refer to existing ports; the
    // write hook then skips the right channel.
    const float* in_r = m.in(Stereo ? 1 : 0, 0);
    float* out_l = m.out(0, 0);
    float* out_r = m.out(Stereo ? 1 : 0, 0);
    float* env_out = m.out(ports.env_out, 0);
    float* velocity = m.velocity;

    // Expands both parameters to one value per frame. Smoothing therefore advances once per frame,
    // not once per voice, and all voices read the same values.
    auto prepare = [&](int n) {
        env_detail::expand_row(m.response, rows.resp, n, sr);
        env_detail::expand_row(m.vel_sens, rows.vs, n, sr);
    };
    // Runs at a rising gate edge. Velocity then holds until the next edge, so movement on the
    // inlet during a note has no effect on its gain.
    auto trigger = [&](int v, int i) {
        velocity[v] = env_detail::clamp_to(vel_in[static_cast<size_t>(v) * kMaxFrames + i], 0.0f, 1.0f);
    };
    auto write = [&](int v, int i, float level) {
        const size_t o = static_cast<size_t>(v) * kMaxFrames + i;
        const float r = rows.resp[i];
        const float s = rows.vs[i];
        // Blends the level with its cube. A level of 0.5 gives 0.5 at r = 0, 0.3125 at r = 0.5 and
        // 0.125 at r = 1; levels 0 and 1 are unchanged by r.
        const float shaped = level * (1.0f - r) + level * level * level * r;
        // Sensitivity 0 ignores velocity. With s = 0.5 and velocity 0.25 the gain is 0.5 + 0.125 =
        // 0.625.
        const float vel_gain = (1.0f - s) + s * velocity[v];
        out_l[o] = in_l[o] * shaped * vel_gain;
        if constexpr (Stereo) out_r[o] = in_r[o] * shaped * vel_gain;
        // The envelope outlet carries the plain level, before response and velocity are applied.
        env_out[o] = level;
    };

    auto run = [&](auto md, auto cv) {
        run_env<decltype(md)::value, decltype(cv)::value, Modulated>(frames, sr, voices, to_run, gates, m.env,
                                                                      cells, ctx, prepare, trigger, write);
    };
    // The modulated form passes no curve, so the stored curve selector has no effect there.
    if constexpr (Modulated) dispatch_env_curved(mode, run);
    else dispatch_env(mode, curve, run);
}

}  // namespace

MultimodeVCA::MultimodeVCA() {
    env_detail::env_scratch();  // their pages written here, not on the render thread
    vca_rows();
    type_id = 191;
    is_poly = true;
    has_tail = true;
    skips_idle_voices = true;
    holds_chain = true;
    // Velocity 1 gives full gain until a gate edge latches a real value.
    for (float& v : velocity) v = 1.0f;
}

void MultimodeVCA::set_param(int index, float value) {
    if (index < 0 || index > kStereoIndex) return;
    if (!std::isfinite(value)) return;
    switch (index) {
        case kResponseIndex:
            response.set(env_detail::clamp_to(value, 0.0f, 1.0f));
            return;
        case kVelSensIndex:
            vel_sens.set(env_detail::clamp_to(value, 0.0f, 1.0f));
            return;
        case kCurveIndex:
            params.curve.store(EnvParams::selector(value), std::memory_order_relaxed);
            return;
        case kStereoIndex: {
            const int32_t t = EnvParams::selector(value + 0.5f);
            // Any selector result other than 1 means mono.
            stereo.store(t == 1 ? 1 : 0, std::memory_order_relaxed);
            return;
        }
        default:
            break;
    }
    // Indices 12, 13, 14 and 24 have returned above, so what is left is a stage time or a curve
    // amount; index 15 becomes amount 0.
    if (index < kResponseIndex) set_env_time_param(params, index, value);
    else if (index <= kLastCurveAmountIndex) set_env_curve_param(params, index - kFirstCurveAmountIndex, value);
}

void MultimodeVCA::on_wake(int voice, float) {
    if (voice < 0 || voice >= kMaxVoices) return;
    env.reset_voice(voice);
    velocity[voice] = 1.0f;
}

void MultimodeVCA::panic() { reset_requested_.raise(); }

void MultimodeVCA::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    env.reset_all();
    for (float& v : velocity) v = 1.0f;
}

void MultimodeVCA::process(int frames, float sample_rate) {
    apply_pending_reset();
    // Read once per block, so the port check and the chosen instantiation agree even if the switch
    // changes meanwhile.
    const bool st = stereo.load(std::memory_order_relaxed) != 0;
    const VcaPorts ports = st ? kStereoPorts : kMonoPorts;
    // Mono needs three inlets and two outlets, stereo four and three.
    if (frames < 1 || num_inputs < static_cast<uint32_t>(ports.vel_in + 1) ||
        num_outputs < static_cast<uint32_t>(ports.env_out + 1))
        return;
    if (frames > kMaxFrames) frames = kMaxFrames;
    NoModCtx ctx;
    if (st) render_vca<false, true>(*this, frames, sample_rate, ctx);
    else render_vca<false, false>(*this, frames, sample_rate, ctx);
}

MultimodeVCAMod::MultimodeVCAMod() {
    type_id = 193;
}

void MultimodeVCAMod::set_param(int index, float value) {
    // Depths are tried first, with index 25 as depth 0; the rest goes to the base class.
    if (mod.set(index - kFirstDepthIndex, value)) return;
    MultimodeVCA::set_param(index, value);
}

void MultimodeVCAMod::process(int frames, float sample_rate) {
    apply_pending_reset();
    const bool st = stereo.load(std::memory_order_relaxed) != 0;
    const VcaPorts ports = st ? kStereoPorts : kMonoPorts;
    // Velocity is the last base inlet, so modulation starts at 3 in mono and at 4 in stereo. With
    // the eight modulation inlets that requires 11 or 12 inlets.
    const int first_mod = ports.vel_in + 1;
    if (frames < 1 || num_inputs < static_cast<uint32_t>(first_mod + kModInlets) ||
        num_outputs < static_cast<uint32_t>(ports.env_out + 1))
        return;
    if (frames > kMaxFrames) frames = kMaxFrames;

    ModCtx ctx = mod.context(*this, first_mod);
    if (st) render_vca<true, true>(*this, frames, sample_rate, ctx);
    else render_vca<true, false>(*this, frames, sample_rate, ctx);
}

Module* tovra_create_MultimodeVCA();
Module* tovra_create_MultimodeVCAMod();

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MultimodeVCA) { return new MultimodeVCA(); }
TOVRA_DEFINE_CREATOR(MultimodeVCAMod) { return new MultimodeVCAMod(); }
