#include "modules/synths/plank_bass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/gate_rows.h"
#include "dsp/fast_math.h"
#include "modules/drums/drum_conventions.h"
#include "modules/synths/synth_common.h"
#include "node_factory.h"

namespace tovra {

std::atomic<uint64_t> g_plank_instance_seq{0};

namespace {

constexpr float kPowerFloor = 0.001f;
constexpr float kActiveLevel = 0.0001f;
constexpr float kLn1000 = 6.9077554f;

// The magnitude bits of a sample: zero for a zero of either sign.
inline uint32_t magnitude_bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b & 0x7FFFFFFFu;
}

}  // namespace

PlankBass::PlankBass() {
    init_synth_voice_flags(*this, 395);
    const float defaults[kSmoothedCount] = {1.0f, 0.3f, 0.35f, 1.0f};
    for (int k = 0; k < kSmoothedCount; ++k) sm[k] = SmoothedParameter(defaults[k]);
    // Value-initialised: every page is written here, on the application thread.
    lines_.reset(new float[static_cast<size_t>(kMaxVoices) * kLineSize]());
    scratch_.reset(new float[kBurstMax]());
    for (int v = 0; v < kMaxVoices; ++v) voices[v].line = lines_.get() + static_cast<size_t>(v) * kLineSize;
    instance_seed = next_class_instance_seed(g_plank_instance_seq, kSeedSalt);
    for (int v = 0; v < kMaxVoices; ++v) seed_voice_stream(voices[v].rng, instance_seed, v);
}

PlankBass::~PlankBass() = default;

float PlankBass::damper_coef(float period, float d, float sr) {
    const float f0 = period >= 2.0f ? sr / period : 440.0f;
    const float a = 1.0f - std::exp(-kTwoPi * f0 * (20.0f * d * d + 2.5f) / sr);
    return clamped(a, 0.002f, 0.99f);
}

void PlankBass::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: sm[kPower].set(value); break;
        case 1: octave = rounded_index(value, 0, 6); break;
        case 2: tune = clamped(value, -24.0f, 24.0f); break;
        case 3: fine = clamped(value, -100.0f, 100.0f); break;
        case 4: sm[kDamper].set(clamped(value, 0.0f, 1.0f)); break;
        case 5: shape = clamped(value, 0.0f, 1.0f); break;
        case 6: pick_pos = clamped(value, 0.02f, 0.5f); break;
        case 7: sm[kPickup].set(clamped(value, 0.05f, 0.5f)); break;
        case 8: decay = clamped(value, 0.05f, 8.0f); break;
        case 9: release = value < 5.0f ? 0.005f : std::fmin(value, 500.0f) / 1000.0f; break;
        case 10: sm[kGain].set(clamped(value, 0.0f, 2.0f)); break;
        default: break;
    }
}

bool PlankBass::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    return voices[voice].follower > kActiveLevel || voices[voice].gate >= 0.5f;
}

void PlankBass::clear_voice(Voice& s) {
    std::memset(s.line, 0, sizeof(float) * kLineSize);
    s.ap_x = s.ap_y = 0.0f;
    s.lp = 0.0f;
    s.out_lp = 0.0f;
    s.follower = 0.0f;
    s.quiet = kLineSize;
}

void PlankBass::on_wake(int voice, float) {
    if (voice < 0 || voice >= kMaxVoices) return;
    clear_voice(voices[voice]);
}

void PlankBass::panic() { reset_requested_.raise(); }

void PlankBass::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    for (int v = 0; v < kMaxVoices; ++v) {
        Voice& s = voices[v];
        float* line = s.line;
        s = Voice();
        s.line = line;
        clear_voice(s);
        seed_voice_stream(s.rng, instance_seed, v);
    }
    last_damper_ = -1.0f;
    forget_smoother_rates(sm, kSmoothedCount);
}

void PlankBass::pluck(Voice& s, int v, int frame, float sr) {
    s.velocity = capture_velocity(*this, v, frame);
    s.vel_gain = velocity_curve_gain(s.velocity);

    const float x = clamped(finite_or_zero(in(0, v)[frame]) + static_cast<float>(octave - 3) + tune / 12.0f +
                                fine / 1200.0f,
                            -32.0f, 32.0f);
    float f = 440.0f * std::exp2(x);
    if (f > 0.45f * sr) f = 0.45f * sr;
    if (!(f >= sr / static_cast<float>(kBurstMax))) f = sr / static_cast<float>(kBurstMax);
    const float period = sr / f;
    s.period = period;

    // Tuning: the loop low-pass and the all-pass are taken at their phase
    // delays at the note (their delays at DC leave the top notes up to 5
    // cents sharp, 11 with the Damper at 0); the all-pass takes the fraction
    // that the integer length leaves.
    const float d = sm[kDamper].get_target();
    const float a = damper_coef(period, d, sr);
    const double w = 2.0 * 3.14159265358979323846 / static_cast<double>(period);
    const double pole = 1.0 - static_cast<double>(a);
    const double lp_delay = std::atan2(pole * std::sin(w), 1.0 - pole * std::cos(w)) / w;
    const float len = static_cast<float>(static_cast<double>(period) - lp_delay);
    int n = static_cast<int>(len - 0.5f);
    if (n > 8188) n = 8189;
    if (n < 3) n = 2;
    const double delta = clamped(len - static_cast<float>(n), 0.5f, 1.4999f);
    s.loop_len = n;
    // The first-order all-pass whose phase delay at w is delta; at periods
    // under 3 samples that one may be unstable, and the delay at DC serves.
    const double c = std::sin(0.5 * w * (1.0 - delta)) / std::sin(0.5 * w * (1.0 + delta));
    s.ap_coef = std::fabs(c) < 0.999 ? static_cast<float>(c) : static_cast<float>((1.0 - delta) / (1.0 + delta));

    // The burst: noise, the Shape low-pass, a 4 ms fade and the pick-position comb.
    int m = static_cast<int>(period);
    if (m > kBurstMax - 1) m = kBurstMax;
    if (m < 3) m = 2;
    float* b = scratch_.get();
    const float k_shape = 0.9f * shape * shape + 0.04f;
    const double fade = std::exp(-1.0 / (0.004 * sr));
    double fade_k = 1.0;
    float y = 0.0f;
    for (int k = 0; k < m; ++k) {
        y += (rand_bipolar_mantissa(s.rng.next()) * s.vel_gain - y) * k_shape;
        b[k] = y * static_cast<float>(fade_k);
        fade_k *= fade;
    }
    int p = static_cast<int>(pick_pos * static_cast<float>(m));
    if (p > m - 1) p = m - 1;
    if (p < 1) p = 1;
    for (int k = m - 1; k >= p; --k) b[k] -= b[k - p];
    const int start = s.write - n;
    for (int k = 0; k < m; ++k) s.line[(start + k) & kLineMask] += b[k];

    const float t = std::fmax(decay * (0.1f + 0.9f * d * std::sqrt(d)), 0.001f);
    s.loop_gain = std::exp(-kLn1000 * period / (t * sr));
    s.lp_coef = damper_coef(period, sm[kDamper].current, sr);
    s.follower = std::fmax(s.follower, 0.5f * s.vel_gain);
}

void PlankBass::process(int frames, float sr) {
    apply_pending_reset();
    if (frames > kMaxFrames) frames = kMaxFrames;
    if (num_outputs < 1 || num_inputs < 3 || !(sr > 0.0f)) return;
    const int nv = voice_count();
    const float out_coef = 1.0f - std::exp(-11309.733f / sr);

    // A voice at rest (its line written with zeros all round, its filters at
    // zero) with no gate in the block plays silence throughout: its rows are
    // zeroed here, and of its frames only the write position and the
    // follower's fall are kept, for the frames the power is up.
    uint32_t resting = 0;
    if (skip_silence_) {
        for (int v = 0; v < nv; ++v) {
            Voice& s = voices[v];
            float last = 0.0f;
            if (!awake(v) || s.gate >= 0.5f || s.quiet < kLineSize || s.ap_x != 0.0f || s.ap_y != 0.0f ||
                s.lp != 0.0f || s.out_lp != 0.0f || !gate_row_stays_low(*this, 1, v, frames, last))
                continue;
            resting |= 1u << v;
            s.gate = finite_or_zero(last);  // any low value acts alike
            std::memset(out(0, v), 0, sizeof(float) * static_cast<size_t>(frames));
            ++silent_blocks_;
        }
    }
    // The magnitude bits of what each voice wrote into its line, and the
    // frames it ran.
    uint32_t wrote[kMaxVoices] = {};
    int ran = 0;

    for (int i = 0; i < frames; ++i) {
        float pr[kSmoothedCount];
        for (int k = 0; k < kSmoothedCount; ++k) pr[k] = sm[k].step(sr);
        if (pr[kDamper] != last_damper_) {
            last_damper_ = pr[kDamper];
            for (Voice& s : voices) s.lp_coef = damper_coef(s.period, last_damper_, sr);
        }
        if (pr[kPower] < kPowerFloor) {
            synth::for_each_awake_voice(*this, [&](int v) {
                if (!((resting >> v) & 1u)) synth::write_silence(*this, v, i, 1);
            });
            continue;
        }
        ++ran;
        const float pickup = pr[kPickup];
        const float gain = pr[kGain];

        for (int v = 0; v < nv; ++v) {
            if (!awake(v) || ((resting >> v) & 1u)) continue;
            Voice& s = voices[v];
            const float g = finite_or_zero(in(1, v)[i]);
            if (g >= 0.5f && s.gate < 0.5f) {
                pluck(s, v, i, sr);
                wrote[v] = 1;
            } else if (g < 0.5f && s.gate >= 0.5f) {
                s.loop_gain = std::exp(-kLn1000 * std::fmax(s.period, 2.0f) / (std::fmax(release, 0.001f) * sr));
            }
            s.gate = g;

            float* line = s.line;
            const float x = line[(s.write - s.loop_len) & kLineMask];
            const float ap = s.ap_coef * (x - s.ap_y) + s.ap_x;
            s.ap_x = x;
            s.ap_y = ap;
            s.lp += (ap - s.lp) * s.lp_coef;
            const float loop = s.lp * s.loop_gain;
            line[s.write] = loop;
            wrote[v] |= magnitude_bits(loop);

            float dist = pickup * s.period;
            if (dist < 1.0f) dist = 1.0f;
            if (dist > 8189.0f) dist = 8189.0f;
            const int di = static_cast<int>(dist);
            const float frac = dist - static_cast<float>(di);
            // Between the samples di and di + 1 behind the write position.
            const float near = line[(s.write - di) & kLineMask];
            const float far = line[(s.write - di - 1) & kLineMask];
            const float tap = near + frac * (far - near);
            const float comb = loop - tap;

            s.out_lp += (comb - s.out_lp) * out_coef;
            out(0, v)[i] = finite_or_zero(gain * s.out_lp);

            s.follower = std::fmax(std::fabs(loop), s.follower * s.loop_gain);
            s.write = (s.write + 1) & kLineMask;
        }
    }
    for (int v = 0; v < nv; ++v) {
        if (!awake(v)) continue;
        Voice& s = voices[v];
        if ((resting >> v) & 1u) {
            s.write = (s.write + ran) & kLineMask;
            if (s.follower != 0.0f)
                for (int i = 0; i < ran; ++i) s.follower = std::fmax(0.0f, s.follower * s.loop_gain);
        }
        s.quiet = wrote[v] != 0 ? 0 : std::min(s.quiet + ran, kLineSize);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(PlankBass) { return new PlankBass(); }
