/*
 * Renders one gate-driven envelope per voice, with a second class that lets further inlets
 * modulate the stages. Both process methods take the same path: carry out a pending reset, check
 * the ports, select the parameter cells of the current mode, work out which voices need rendering,
 * then run the envelope engine with mode and curve fixed at compile time. Per-voice progress lives
 * in env from block to block, while set_param reaches the renderer through params.
 */
#include "modules/envelopes/multimode_envelope.h"

#include <cmath>

#include "node_factory.h"

namespace tovra {

namespace {

constexpr int kGateIn = 0;
constexpr int kEnvOut = 0;
// Indices 0 to 11 are stage times, 12 selects the curve and 13 to 21 are curve amounts, passed on
// as 0 to 8.
constexpr int kCurveIndex = 12;
constexpr int kFirstCurveAmountIndex = 13;
constexpr int kLastIndex = 21;
constexpr int kModInlets = 8;

}  // namespace

MultimodeEnvelope::MultimodeEnvelope() {
    env_detail::env_scratch();  // its pages written here, not on the render thread
    type_id = 8;
    is_poly = true;
    has_tail = true;
    // While a voice's envelope is above zero the voice it shapes (the VCA,
    // filter or mixer it drives and what feeds them) stays awake.
    holds_chain = true;
    skips_idle_voices = true;
    // Reads its gate rows through in(), one pointer per voice.
    input_rows_read_only = true;
    writes_no_midi = true;
    reads_signal_flags = false;
}

void MultimodeEnvelope::set_param(int index, float value) {
    if (index < 0 || index > kLastIndex) return;
    if (index == kCurveIndex) {
        // Non-finite values are dropped before the conversion to an integer. Relaxed order is
        // enough because the selector publishes no other data.
        if (std::isfinite(value)) params.curve.store(EnvParams::selector(value), std::memory_order_relaxed);
        return;
    }
    if (index < kCurveIndex) set_env_time_param(params, index, value);
    else set_env_curve_param(params, index - kFirstCurveAmountIndex, value);
}

void MultimodeEnvelope::on_wake(int voice, float) {
    if (voice >= 0 && voice < kMaxVoices) env.reset_voice(voice);
}

void MultimodeEnvelope::panic() { reset_requested_.raise(); }

void MultimodeEnvelope::apply_pending_reset() {
    if (reset_requested_.take()) env.reset_all();
}

void MultimodeEnvelope::process(int frames, float sample_rate) {
    // Comes before the early return, so a panic is honoured even in a block that renders nothing.
    apply_pending_reset();
    if (frames < 1 || num_inputs < 1 || num_outputs < 1) return;
    if (frames > kMaxFrames) frames = kMaxFrames;

    const int voices = voice_count();
    // Mode and curve are read once, so a change made during the block takes effect at the next
    // one.
    const int32_t mode = params.mode.load(std::memory_order_relaxed);
    const int32_t curve = params.curve.load(std::memory_order_relaxed);
    SmoothedParameter* cells[kEnvRows];
    params.column(mode, cells);

    bool run[kMaxVoices];
    // There is no audio inlet whose silence matters, so the source test is constantly true. The 1
    // is the number of outlets a resting voice leaves at zero.
    env_voices_to_run(*this, env, silent_, voices, frames, kGateIn, 1, [](int) { return true; }, run);
    const float* gates[kMaxVoices];
    voice_input_rows(*this, kGateIn, voices, gates);
    float* env_out = out(kEnvOut, 0);
    NoModCtx ctx;
    // Stands in for the per-block preparation and the gate-edge hook, neither of which a bare
    // envelope needs.
    auto none = [](auto...) {};
    // Voice rows lie kMaxFrames apart: voice 2, frame 5 is at 2 * kMaxFrames + 5, however short
    // the block is.
    auto write = [env_out](int v, int i, float level) { env_out[static_cast<size_t>(v) * kMaxFrames + i] = level; };

    dispatch_env(mode, curve, [&](auto m, auto c) {
        // m and c carry their values in their types, which picks the matching run_env
        // instantiation. A null last argument makes the voices run one at a time.
        run_env<decltype(m)::value, decltype(c)::value, false>(frames, sample_rate, voices, run, gates, env,
                                                               cells, ctx, none, none, write,
                                                               scalar_voices_ ? nullptr : env_out);
    });
}

// The base constructor has already run, so these assignments replace its type and flags.
MultimodeEnvelopeMod::MultimodeEnvelopeMod() {
    type_id = 192;
    // Its modulation inlets are read from voice 0's row onwards.
    input_rows_read_only = false;
    reads_signal_flags = true;
}

void MultimodeEnvelopeMod::set_param(int index, float value) {
    // Index 22 becomes depth 0. An index that mod.set does not accept goes on to the base class.
    if (mod.set(index - kFirstDepthIndex, value)) return;
    MultimodeEnvelope::set_param(index, value);
}

void MultimodeEnvelopeMod::process(int frames, float sample_rate) {
    apply_pending_reset();
    // The gate and eight modulation inlets make nine required inlets.
    if (frames < 1 || num_inputs < 1 + kModInlets || num_outputs < 1) return;
    if (frames > kMaxFrames) frames = kMaxFrames;

    const int voices = voice_count();
    const int32_t mode = params.mode.load(std::memory_order_relaxed);
    SmoothedParameter* cells[kEnvRows];
    params.column(mode, cells);

    // Modulation starts at inlet 1, right after the gate.
    ModCtx ctx = mod.context(*this, 1);

    bool run[kMaxVoices];
    env_voices_to_run(*this, env, silent_, voices, frames, kGateIn, 1, [](int) { return true; }, run);
    const float* gates[kMaxVoices];
    voice_input_rows(*this, kGateIn, voices, gates);
    float* env_out = out(kEnvOut, 0);
    auto none = [](auto...) {};
    auto write = [env_out](int v, int i, float level) { env_out[static_cast<size_t>(v) * kMaxFrames + i] = level; };

    dispatch_env_curved(mode, [&](auto m, auto c) {
        run_env<decltype(m)::value, decltype(c)::value, true>(frames, sample_rate, voices, run, gates, env,
                                                              cells, ctx, none, none, write);
    });
}

Module* tovra_create_MultimodeEnvelope();
Module* tovra_create_MultimodeEnvelopeMod();

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MultimodeEnvelope) { return new MultimodeEnvelope(); }
TOVRA_DEFINE_CREATOR(MultimodeEnvelopeMod) { return new MultimodeEnvelopeMod(); }
