#include "modules/drums/hello_perc.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kPowerFloor = 0.001f;
constexpr float kFlush = 1e-20f;

// One sample of the sample-and-hold clock: a new random value each time the
// phase passes 1 (unless the value is held per hit).
inline void step_sample_hold(float& phase, float& value, uint32_t& rng, float rate, float inv_sr) {
    phase += rate * inv_sr;
    if (phase >= 1.0f) {
        phase -= 1.0f;
        if (phase >= 1.0f) phase = 0.0f;
        value = 2.0f * xorshift_unit(rng) - 1.0f;
    }
}

// The noise sample through one or two filter stages; kind 0 low-pass,
// 1 band-pass, 2 high-pass.
inline float filter_noise(TrapezoidalSvf (&stage)[2], float x, const TrapezoidalSvfCoefs& c, int kind, bool two_stages) {
    stage[0].tick(x, c);
    const TrapezoidalSvf& a = stage[0];
    float y = kind == 0 ? a.low : (kind == 1 ? a.band : a.high);
    if (two_stages) {
        stage[1].tick(std::tanh(y), c);
        const TrapezoidalSvf& b = stage[1];
        y = kind == 0 ? b.low : (kind == 1 ? b.band : b.high);
    }
    return y;
}

// The xorshift step is linear over the bits of the state: 2^j steps at once
// are a 32 x 32 bit matrix (column b: where bit b alone goes), 2^0..2^12.
struct XorshiftJumps {
    uint32_t column[13][32] = {};
};

constexpr uint32_t apply_jump(const uint32_t (&column)[32], uint32_t x) {
    uint32_t y = 0;
    for (int b = 0; b < 32; ++b) y ^= column[b] & (0u - ((x >> b) & 1u));
    return y;
}

constexpr XorshiftJumps make_xorshift_jumps() {
    XorshiftJumps t;
    for (int b = 0; b < 32; ++b) {
        uint32_t x = 1u << b;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        t.column[0][b] = x;
    }
    for (int j = 1; j < 13; ++j)
        for (int b = 0; b < 32; ++b) t.column[j][b] = apply_jump(t.column[j - 1], t.column[j - 1][b]);
    return t;
}

constexpr XorshiftJumps kXorshiftJumps = make_xorshift_jumps();

// n xorshift steps of rng at once (n below 8192).
inline void xorshift_skip(uint32_t& rng, int n) {
    for (int j = 0; j < 13; ++j)
        if ((n >> j) & 1) rng = apply_jump(kXorshiftJumps.column[j], rng);
}

// n frames of a resting voice's generators: the sample-and-hold clock (unless
// the value is held per hit) and one noise word per frame.
inline void skip_generators(uint32_t& rng, float& sh_phase, float& sh_value, int n, float rate, float inv_sr) {
    if (rate < 0.001f) {
        xorshift_skip(rng, n);
        return;
    }
    for (int k = 0; k < n; ++k) {
        step_sample_hold(sh_phase, sh_value, rng, rate, inv_sr);
        xorshift32_step(rng);
    }
}

inline float noise_sample(uint32_t& rng) { return std::tanh(4.0f * (2.0f * xorshift_unit(rng) - 1.0f)); }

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
    voices[voice].rest_frames = 0;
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
        s.rest_frames = 0;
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

    // With Power and the randomiser rate standing still, a resting voice's
    // frames are skipped at once here; else it takes them one by one below.
    const bool steady = power.settled() && rand_rate.settled();
    bool resting[kMaxVoices] = {};
    for (int v = 0; v < nv; ++v) {
        if (!awake(v)) continue;
        Voice& s = voices[v];
        float voct = 0.0f;
        resting[v] = skip_resting_voices && frames > 0 && voice_at_rest(s, v, frames, sr, voct);
        if (resting[v]) {
            if (s.rest_frames == 0) {
                s.rest_voct = voct;
                s.rest_type = type;
                s.rest_sr = sr;
                s.lag_rng = s.rng;
                s.lag_sh_phase = s.sh_phase;
                s.lag_sh_value = s.sh_value;
                s.lag_frames = 0;
            }
            if (steady) {
                skip_generators(s.rng, s.sh_phase, s.sh_value, frames, rand_rate.current, inv_sr);
                s.rest_frames += frames;
                std::memset(out(0, v), 0, sizeof(float) * static_cast<size_t>(frames));
            }
        } else if (s.rest_frames > 0) {
            catch_up(s, v, sr);
        }
    }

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
            if (resting[v]) {
                if (steady) continue;
                // Silent: only the generators move on.
                if (!hold_per_hit) step_sample_hold(s.sh_phase, s.sh_value, s.rng, rr, inv_sr);
                xorshift32_step(s.rng);
                ++s.rest_frames;
                out(0, v)[i] = 0.0f;
                continue;
            }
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

            if (!hold_per_hit) step_sample_hold(s.sh_phase, s.sh_value, s.rng, rr, inv_sr);

            float level = 0.0f;
            if (s.running) {
                s.phase += 1.0f / (s.decay_ms * 0.001f * sr);
                if (s.phase >= 1.0f) {
                    s.phase = 1.0f;
                    s.running = false;
                }
                level = clamp_to(curved_decay(s.phase, e), 0.0f, 1.0f);
            }

            const float x = noise_sample(s.rng);

            const float pitch = finite_or_zero(in(0, v)[i]);
            float fc = co * std::exp2(clamp_to(5.0f * em * level + kb * pitch + 3.0f * cr * s.sh_value, -64.0f, 64.0f));
            TrapezoidalSvfCoefs c;
            c.set(drum_cutoff_limit(fc, sr), sr, d);

            const float y = filter_noise(s.stage, x, c, kind, two_stages);
            out(0, v)[i] = finite_or_zero(pw * gn * level * y * ((1.0f - vs) + vs * s.velocity_gain));
        }
    }

    for (int v = 0; v < nv; ++v) {
        Voice& s = voices[v];
        if (!resting[v]) continue;
        // The gate stayed low: its last value, as the rendered frames keep it.
        s.gate = finite_or_zero(in(1, v)[frames - 1]);
        // The lag state trails the generators by at most kCatchUpFrames.
        const int behind = s.rest_frames - s.lag_frames - kCatchUpFrames;
        if (behind > 0) {
            skip_generators(s.lag_rng, s.lag_sh_phase, s.lag_sh_value, behind, rand_rate.current, inv_sr);
            s.lag_frames += behind;
        }
    }

    for (int v = 0; v < nv; ++v)
        for (TrapezoidalSvf& st : voices[v].stage) {
            if (std::fabs(st.ic1) < kFlush) st.ic1 = 0.0f;
            if (std::fabs(st.ic2) < kFlush) st.ic2 = 0.0f;
        }
}

// The filters forget their state by about 2 d g per frame (g at the lowest
// cutoff the randomiser reaches): to e^-24 after 24 / (2 d g) frames. The
// rounding differences left then die out within a few times as many, and at
// least 512 frames are taken.
float DSP_HelloPerc::filter_memory_frames(float pitch, int type, float sr) const {
    const bool two_stages = (type & 1) != 0;
    const float d = std::fmax(1.0f - res.current, 0.01f);
    const float low_arg = clamp_to(kbt.current * pitch - 3.0f * cutoff_rand.current, -64.0f, 64.0f);
    const float g_low = std::tan(kDrumPi * drum_cutoff_limit(cutoff.current * std::exp2(low_arg), sr) / sr);
    return std::fmax(512.0f, (two_stages ? 2.0f : 1.0f) * 4.0f * 24.0f / (2.0f * d * g_low));
}

// Also: every control stands still, and V/Oct holds one value (the rest's,
// once it has begun), so that the replay knows what the frames had.
bool DSP_HelloPerc::voice_at_rest(const Voice& s, int v, int frames, float sr, float& voct) const {
    if (s.running || s.gate >= 0.5f) return false;
    for (const SmoothedParameter* p : {&power, &decay, &curve, &decay_rand, &cutoff, &res, &env_mod, &kbt, &cutoff_rand,
                                       &rand_rate, &vel_sens, &gain})
        if (!p->settled()) return false;
    if (!input_row_constant(*this, 0, v, frames, voct)) return false;
    const int type = static_cast<int>(filter_type);
    if (s.rest_frames > 0 &&
        (std::memcmp(&voct, &s.rest_voct, sizeof voct) != 0 || type != s.rest_type || sr != s.rest_sr))
        return false;
    // A filter that remembers longer than a replay covers keeps running.
    if (!(filter_memory_frames(voct, type, sr) <= static_cast<float>(kCatchUpFrames))) return false;
    if (input_row_known_zero(*this, 1, v)) return true;
    const float* g = in(1, v);
    for (int i = 0; i < frames; ++i)
        if (g[i] >= 0.5f) return false;
    return true;
}

// Runs the filters through the last skipped frames (all of them after a rest
// of at most kCatchUpFrames) from the lag state's generators, with the
// controls, V/Oct and Filter Type the rest had and no hit sounding: after a
// short rest, or one long enough for the filters to forget where they stood,
// they reach the state they would have had running all along. The generators
// themselves were kept exact throughout.
void DSP_HelloPerc::catch_up(Voice& s, int, float) {
    int n = s.rest_frames - s.lag_frames;
    s.rest_frames = 0;
    const float sr = s.rest_sr;
    const int type = s.rest_type;
    const bool two_stages = (type & 1) != 0;
    const int kind = type >> 1;
    const float inv_sr = 1.0f / sr;
    const float rr = rand_rate.current;
    const bool hold_per_hit = rr < 0.001f;
    const float d = std::fmax(1.0f - res.current, 0.01f);
    const float em = env_mod.current, kb = kbt.current, cr = cutoff_rand.current, co = cutoff.current;
    const float pitch = s.rest_voct;
    uint32_t rng = s.lag_rng;
    float sh_phase = s.lag_sh_phase, sh_value = s.lag_sh_value;
    // Before the frames the filters remember only the generators run.
    const float memory = filter_memory_frames(pitch, type, sr);
    const int needed = memory < static_cast<float>(n) ? static_cast<int>(memory) + 1 : n;
    skip_generators(rng, sh_phase, sh_value, n - needed, rr, inv_sr);
    n = needed;
    const float level = 0.0f;
    TrapezoidalSvfCoefs c;
    float key[2] = {};
    for (int k = 0; k < n; ++k) {
        if (!hold_per_hit) step_sample_hold(sh_phase, sh_value, rng, rr, inv_sr);
        const float x = noise_sample(rng);
        const float arg = clamp_to(5.0f * em * level + kb * pitch + 3.0f * cr * sh_value, -64.0f, 64.0f);
        if (k == 0 || arg != key[0]) {
            key[0] = arg;
            c.set(drum_cutoff_limit(co * std::exp2(arg), sr), sr, d);
        }
        filter_noise(s.stage, x, c, kind, two_stages);
    }
    for (TrapezoidalSvf& st : s.stage) {
        if (std::fabs(st.ic1) < kFlush) st.ic1 = 0.0f;
        if (std::fabs(st.ic2) < kFlush) st.ic2 = 0.0f;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSP_HelloPerc) { return new DSP_HelloPerc(); }
