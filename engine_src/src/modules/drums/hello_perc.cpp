#include "modules/drums/hello_perc.h"

#include <cmath>

#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kPowerFloor = 0.001f;
constexpr float kFlush = 1e-20f;

}  // namespace

DSP_HelloPerc::DSP_HelloPerc() {
    init_drum_flags(*this, 383, true);
    reseed();
}

void DSP_HelloPerc::reseed() {
    for (int v = 0; v < kMaxVoices; ++v) voices[v].rng = kSeed + kSeedStep * static_cast<uint32_t>(v);
}

void DSP_HelloPerc::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: power.set(value); break;
        case 1: decay.set(value < 1.0f ? 1.0f : value); break;
        case 2: curve.set(clamp_to(value, -1.0f, 1.0f)); break;
        case 3: decay_rand.set(clamp_to(value, 0.0f, 1.0f)); break;
        case 4: filter_type = clamp_to(value, 0.0f, 5.0f); break;
        case 5: cutoff.set(clamp_to(value, 20.0f, 20000.0f)); break;
        case 6: res.set(clamp_to(value, 0.0f, 0.99f)); break;
        case 7: env_mod.set(clamp_to(value, -1.0f, 1.0f)); break;
        case 8: kbt.set(clamp_to(value, -1.0f, 1.0f)); break;
        case 9: cutoff_rand.set(clamp_to(value, 0.0f, 1.0f)); break;
        case 10: rand_rate.set(value < 0.0f ? 0.0f : value); break;
        case 11: vel_sens.set(clamp_to(value, 0.0f, 1.0f)); break;
        case 12: gain.set(clamp_to(value, 0.0f, 2.0f)); break;
        default: break;
    }
}

void DSP_HelloPerc::on_wake(int voice, float) {
    if (voice < 0 || voice >= kMaxVoices) return;
    voices[voice].stage[0].clear();
    voices[voice].stage[1].clear();
}

void DSP_HelloPerc::panic() { reset_requested_.raise(); }

void DSP_HelloPerc::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    for (Voice& s : voices) {
        s.running = false;
        s.gate = 0.0f;
        s.velocity = s.velocity_gain = s.phase = 1.0f;
        s.sh_value = s.sh_phase = 0.0f;
        s.stage[0].clear();
        s.stage[1].clear();
    }
    reseed();
}

void DSP_HelloPerc::process(int frames, float sr) {
    apply_pending_reset();
    if (frames > kMaxFrames) frames = kMaxFrames;
    if (num_outputs < 1 || num_inputs < 3 || !(sr > 0.0f)) return;
    const int nv = voice_count();

    if (power.get_target() < 0.5f && power.current < kPowerFloor) {
        for (int v = 0; v < nv; ++v)
            for (int i = 0; i < frames; ++i) out(0, v)[i] = 0.0f;
        return;
    }

    const int type = static_cast<int>(filter_type);
    const bool two_stages = (type & 1) != 0;
    const int kind = type >> 1;  // 0 low-pass, 1 band-pass, 2 high-pass
    const float inv_sr = 1.0f / sr;

    for (int i = 0; i < frames; ++i) {
        const float pw = step_smoother(power, sr);
        const float dc = step_smoother(decay, sr);
        const float cv = step_smoother(curve, sr);
        const float dr = step_smoother(decay_rand, sr);
        const float co = step_smoother(cutoff, sr);
        const float rs = step_smoother(res, sr);
        const float em = step_smoother(env_mod, sr);
        const float kb = step_smoother(kbt, sr);
        const float cr = step_smoother(cutoff_rand, sr);
        const float rr = step_smoother(rand_rate, sr);
        const float vs = step_smoother(vel_sens, sr);
        const float gn = step_smoother(gain, sr);

        if (pw < kPowerFloor) {
            for (int v = 0; v < nv; ++v) out(0, v)[i] = 0.0f;
            continue;
        }
        const float d = std::fmax(1.0f - rs, 0.01f);
        const float e = decay_curve_exponent(cv);
        const bool hold_per_hit = rr < 0.001f;

        for (int v = 0; v < nv; ++v) {
            if (!awake(v)) continue;
            Voice& s = voices[v];
            const float g_in = in(1, v)[i];
            if (g_in >= 0.5f && s.gate < 0.5f) {
                s.running = true;
                s.phase = 0.0f;
                const float vel = in(2, v)[i];
                if (!(vel > 0.001f)) {
                    s.velocity = 1.0f;
                    s.velocity_gain = 1.0f;
                } else {
                    s.velocity = std::fmin(vel, 1.0f);
                    s.velocity_gain = velocity_curve_gain(s.velocity);
                }
                s.decay_ms = std::fmax(dc * (1.0f + dr * xorshift_unit(s.rng)), 10.0f);
                if (hold_per_hit) s.sh_value = 2.0f * xorshift_unit(s.rng) - 1.0f;
            }
            s.gate = finite_or_zero(g_in);

            if (!hold_per_hit) {
                s.sh_phase += rr * inv_sr;
                if (s.sh_phase >= 1.0f) {
                    s.sh_phase -= 1.0f;
                    if (s.sh_phase >= 1.0f) s.sh_phase = 0.0f;
                    s.sh_value = 2.0f * xorshift_unit(s.rng) - 1.0f;
                }
            }

            float level = 0.0f;
            if (s.running) {
                s.phase += 1.0f / (s.decay_ms * 0.001f * sr);
                if (s.phase >= 1.0f) {
                    s.phase = 1.0f;
                    s.running = false;
                }
                level = clamp_to(curved_decay(s.phase, e), 0.0f, 1.0f);
            }

            const float x = std::tanh(4.0f * (2.0f * xorshift_unit(s.rng) - 1.0f));

            const float pitch = finite_or_zero(in(0, v)[i]);
            float fc = co * std::exp2(clamp_to(5.0f * em * level + kb * pitch + 3.0f * cr * s.sh_value, -64.0f, 64.0f));
            TrapezoidalSvfCoefs c;
            c.set(drum_cutoff_limit(fc, sr), sr, d);

            s.stage[0].tick(x, c);
            const TrapezoidalSvf& a = s.stage[0];
            float y = kind == 0 ? a.low : (kind == 1 ? a.band : a.high);
            if (two_stages) {
                s.stage[1].tick(std::tanh(y), c);
                const TrapezoidalSvf& b = s.stage[1];
                y = kind == 0 ? b.low : (kind == 1 ? b.band : b.high);
            }
            out(0, v)[i] = finite_or_zero(pw * gn * level * y * ((1.0f - vs) + vs * s.velocity_gain));
        }
    }

    for (int v = 0; v < nv; ++v)
        for (TrapezoidalSvf& st : voices[v].stage) {
            if (std::fabs(st.ic1) < kFlush) st.ic1 = 0.0f;
            if (std::fabs(st.ic2) < kFlush) st.ic2 = 0.0f;
        }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSP_HelloPerc) { return new DSP_HelloPerc(); }
