/*
 * Plays blown-bottle voices from pitch, gate and velocity inputs into one output row each. For a
 * block, process fills the smoothed parameter rows, then sends an awake voice either through
 * render_voice, the full per-frame model, or through advance_at_rest when voice_at_rest finds
 * nothing that could sound. Voices on the short path are also listed, and
 * advance_resting_generators then moves their vibrato phases and noise streams on together. Both
 * paths must leave a voice in the same state, so a change to what render_voice advances needs its
 * match in the short path.
 */
#include "modules/physical/beer_bottle.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr uint64_t kBottleSalt = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kBottleJetMul = 0xD6E8FEB86659FD93ull;
constexpr uint64_t kBottleMouthXor = 0xA0761D6478BD642Full;
constexpr uint64_t kBottleMouthMul = 0xE7037ED1A0B428DBull;

// Turns a tiny value into an exact zero, so that a decaying filter can reach the zero
// voice_at_rest tests for. A NaN fails the comparison and passes through, which leaves it for the
// guard in render_voice to find.
inline float flush30(float x) { return std::fabs(x) < 1e-30f ? 0.0f : x; }

}  // namespace

BeerBottle::BeerBottle() {
    type_id = 368;
    is_poly = true;
    is_anchor = true;
    reports_activity = true;
    has_tail = true;
    is_passive = false;
    gate_port = 1;
    // Must be set before reset_now, which derives the noise keys from it.
    seed_ = physical_class_seed(kBottleSalt);
    reset_now();
}

bool BeerBottle::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= voice_count()) return false;
    const Voice& vc = voices_[voice];
    // The follower's 50 ms time constant holds a voice active after its note: from a peak of 0.5,
    // silence takes about 0.43 s to bring it down to kActiveLevel.
    return vc.prev_gate > 0.5f || vc.state != kEnvIdle || vc.peak > kActiveLevel;
}

void BeerBottle::set_param(int index, float value) {
    // std::clamp would hand a NaN back, so non-finite values are dropped before they reach a
    // smoother or the pitch sum.
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: octave_ = std::clamp(value, 0.0f, 8.0f); return;
        case 1: tune_ = std::clamp(value, -12.0f, 12.0f); return;
        case 2: sm_[kFine].set(std::clamp(value, -100.0f, 100.0f)); return;
        case 3: sm_[kNoise].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 4: sm_[kVibRate].set(std::clamp(value, 0.0f, 12.0f)); return;
        case 5: sm_[kVibDepth].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 6: sm_[kGain].set(std::clamp(value, 0.0f, 2.0f)); return;
        case 7: sm_[kThump].set(std::clamp(value, 0.0f, 1.0f)); return;
        case 8: sm_[kBreath].set(std::clamp(value, 0.0f, 1.0f)); return;
        default: return;
    }
}

// Nothing is cleared here: process hands reset_now to begin_physical_block along with this
// request.
void BeerBottle::panic() { reset_.raise(); }

void BeerBottle::reset_now() {
    for (int v = 0; v < kMaxVoices; ++v) {
        Voice& vc = voices_[v];
        vc = Voice{};
        // Counting from 1 gives voice 0 a nonzero product too. The keys depend on the class seed
        // and voice number alone, so a reset seeds the same noise again, and the extra XOR and
        // other multiplier keep jet and mouth apart.
        const uint64_t k = static_cast<uint64_t>(v + 1);
        seed_keyed_stream(vc.jet, seed_ ^ (k * kBottleJetMul));
        seed_keyed_stream(vc.mouth, seed_ ^ kBottleMouthXor ^ (k * kBottleMouthMul));
    }
    last_sr_ = 0.0f;
    snap_all(list_);
}

void BeerBottle::process(int frames, float sr) {
    const auto rate_changed = [this, sr] {
        // The exponent keeps the ring time in seconds the same across rates: 0.999 at 44100 Hz
        // becomes about 0.9995 at 88200 Hz, applied twice as often.
        R_ = std::pow(0.999f, 44100.0f / sr);
        // About 0.99 at 44100 Hz. The breath coefficient below is a one-pole low-pass at 5 kHz,
        // since 31415.928 is 2 pi times 5000.
        c_dc_ = std::exp(-443.2194f / sr);
        c_b_ = 1.0f - std::exp(-31415.928f / sr);
        // The coefficients depend on the sample rate as well as the pitch, so the cached pitch is
        // made stale.
        for (Voice& vc : voices_) vc.key_freq = -1.0f;
    };
    if (!begin_physical_block(frames, sr, reset_, last_sr_, [this] { reset_now(); }, rate_changed)) return;
    fill_smoother_rows(list_, rows_, frames, sr, false);
    // Without vibrato depth the breath pressure of a voice at rest is zero.
    const bool no_vibrato = skip_resting_voices && rows_[kVibDepth][0] == 0.0f && row_holds_one_value(rows_[kVibDepth], frames);
    const int n = voice_count();
    int resting[kMaxVoices];
    int count = 0;
    for (int v = 0; v < n; ++v) {
        if (!awake(v)) continue;
        if (no_vibrato && voice_at_rest(voices_[v], v, frames)) {
            resting[count++] = v;
            advance_at_rest(voices_[v], v, frames, sr);
        } else {
            render_voice(voices_[v], v, frames, sr);
        }
    }
    if (count > 0) advance_resting_generators(resting, count, frames, sr);
}

// The vibrato phases and both noise streams of the resting voices, side by
// side (the same steps as render_voice's, voice by voice).
void BeerBottle::advance_resting_generators(const int* list, int count, int frames, float sr) {
    // Lane k holds the k-th listed voice, with its jet stream at k and its mouth stream at
    // kMaxVoices + k. Lanes beyond count are zero filler: they run through the loops but are not
    // written back.
    float phase[kMaxVoices];
    uint32_t s[4][2 * kMaxVoices];
    for (int k = 0; k < count; ++k) {
        const Voice& vc = voices_[list[k]];
        phase[k] = vc.vib_phase;
        for (int w = 0; w < 4; ++w) {
            s[w][k] = vc.jet.s[w];
            s[w][kMaxVoices + k] = vc.mouth.s[w];
        }
    }
    for (int k = count; k < kMaxVoices; ++k) {
        phase[k] = 0.0f;
        for (int w = 0; w < 4; ++w) s[w][k] = s[w][kMaxVoices + k] = 0u;
    }
    const float* rate = rows_[kVibRate];
    for (int i = 0; i < frames; ++i) {
        const float step = rate[i] / sr;
        for (int k = 0; k < kMaxVoices; ++k) {
            phase[k] += step;
            phase[k] = phase[k] >= 1.0f ? phase[k] - 1.0f : phase[k];
        }
        // Xoshiro128Plus::next without its output.
        for (int j = 0; j < 2 * kMaxVoices; ++j) {
            // Taken before s[1] changes below; the order of these steps defines the sequence.
            const uint32_t t = s[1][j] << 9;
            s[2][j] ^= s[0][j];
            s[3][j] ^= s[1][j];
            s[1][j] ^= s[2][j];
            s[0][j] ^= s[3][j];
            s[2][j] ^= t;
            s[3][j] = (s[3][j] << 11) | (s[3][j] >> 21);
        }
    }
    for (int k = 0; k < count; ++k) {
        Voice& vc = voices_[list[k]];
        vc.vib_phase = phase[k];
        for (int w = 0; w < 4; ++w) {
            vc.jet.s[w] = s[w][k];
            vc.mouth.s[w] = s[w][kMaxVoices + k];
        }
    }
}

bool BeerBottle::voice_at_rest(const Voice& vc, int v, int frames) const {
    if (vc.state != kEnvIdle || vc.env != 0.0f || vc.prev_gate > 0.5f) return false;
    // With the envelope and vibrato depth also at zero, the breath pressure is zero, so these
    // zeros reproduce themselves frame after frame. A single nonzero memory would still be heard
    // or change later.
    if ((vc.x1 != 0.0f) | (vc.x2 != 0.0f) | (vc.y1 != 0.0f) | (vc.y2 != 0.0f) | (vc.dc_x != 0.0f) |
        (vc.dc_y != 0.0f) | (vc.s1 != 0.0f) | (vc.s2 != 0.0f) | (vc.breath != 0.0f))
        return false;
    if (input_row_known_zero(*this, 1, v)) return true;
    const float* gate = input_row(*this, 1, v);
    for (int i = 0; i < frames; ++i)
        if (finite_or_zero(gate[i]) > 0.5f) return false;
    return true;
}

// A voice at rest with no breath coming: every filter holds zero and stays
// there, the output is zero, and only the vibrato phase and the two noise
// streams (advance_resting_generators), the gate memory and the peak
// follower move on, as render_voice moves them.
void BeerBottle::advance_at_rest(Voice& vc, int v, int frames, float sr) {
    if (input_row_known_zero(*this, 1, v)) {
        vc.prev_gate = 0.0f;
    } else {
        vc.prev_gate = finite_or_zero(input_row(*this, 1, v)[frames - 1]);
    }
    if (vc.peak != 0.0f) {
        const float pk_dec = std::exp(-1.0f / (0.05f * sr));
        // Multiplied frame by frame, not by one power, so that rounding matches render_voice.
        for (int i = 0; i < frames; ++i) vc.peak *= pk_dec;
    }
    if (float* out = output_row(*this, 0, v)) std::memset(out, 0, sizeof(float) * static_cast<size_t>(frames));
}

void BeerBottle::render_voice(Voice& vc, int v, int frames, float sr) {
    const float kr = 44100.0f / sr;
    const float pk_dec = std::exp(-1.0f / (0.05f * sr));
    // A fall of 0.2, from full level to the 0.8 given to step_envelope, spread over 10 ms.
    const float decay_rate = 0.19999999f / (0.01f * sr);
    const float top = 0.45f * sr;
    // In octaves: octave 4 with a tune of 7 gives 1 + 7/12, about 1.583.
    const float base = (octave_ - 3.0f) + tune_ / 12.0f;
    const float R = R_;
    const float* in_pitch = input_row(*this, 0, v);
    const float* in_gate = input_row(*this, 1, v);
    const float* in_vel = input_row(*this, 2, v);
    float* out = output_row(*this, 0, v);

    for (int i = 0; i < frames; ++i) {
        // 1: gate edges.
        const float g_in = finite_or_zero(in_gate[i]);
        const bool high = g_in > 0.5f, was_high = vc.prev_gate > 0.5f;
        if (high && !was_high) {
            float vel = finite_or_zero(in_vel[i]);
            // Zero, negative or non-finite velocity counts as full velocity. At 0.5 the pressure
            // peak is 1.2, the output gain 0.501 and, at 44100 Hz, the attack rate 0.01.
            if (!(vel > 0.0f)) vel = 1.0f;
            vel = std::min(vel, 1.0f);
            vc.max_pressure = 1.1f + 0.2f * vel;
            vc.out_gain = vel + 0.001f;
            vc.attack = kr * 0.02f * vel;
            vc.state = kEnvAttack;
        } else if (!high && was_high) {
            vc.release = vc.attack;
            vc.state = kEnvRelease;
        }
        vc.prev_gate = g_in;
        // 2: envelope.
        step_envelope(vc.env, vc.state, vc.attack, decay_rate, 0.8f, vc.release);
        // 3-4: pitch and the resonator and thump coefficients.
        const float f = limited_pitch_hz(rows_[kFine][i] / 1200.0f + (finite_or_zero(in_pitch[i]) + base), top);
        if (f != vc.key_freq) {
            // Worked out again only when the pitch moves. With b0 at (1 - R * R) / 2 and the x2
            // term subtracted, the resonator's peak gain stays near 1 at whatever pitch.
            vc.key_freq = f;
            vc.a2 = R * R;
            vc.a1 = static_cast<float>(-2.0 * R * std::cos(2.0 * M_PI * static_cast<double>(f) / sr));
            vc.b0 = 0.5f - 0.5f * R * R;
            // The high-pass sits an octave below the note but not under 20 Hz: 60 Hz gives 30 Hz,
            // while 30 Hz gives 20 Hz.
            float fc = std::min(f * 0.5f, top);
            if (f * 0.5f < 20.0f) fc = 20.0f;
            vc.thump_g = std::tan(kPi * fc / sr);
            vc.thump_den = 1.0f + 1.4142f * vc.thump_g + vc.thump_g * vc.thump_g;
        }
        // 5-6: vibrato and breath pressure.
        vc.vib_phase += rows_[kVibRate][i] / sr;
        if (vc.vib_phase >= 1.0f) vc.vib_phase -= 1.0f;
        // Vibrato is added outside the envelope, so with any depth an idle voice still has
        // pressure; process therefore takes the short path only at zero depth.
        const float bp = vc.env * vc.max_pressure + 0.4f * rows_[kVibDepth][i] * folded_sine(vc.vib_phase);
        // 7-10: jet and resonator; the noise words are those at the start of the frame.
        const float pd = bp - vc.y1;
        // Noise is drawn from copies, and the real streams step once at the end of the frame. That
        // fixed pace is what advance_resting_generators reproduces.
        Xoshiro128Plus jet = vc.jet, mouth = vc.mouth;
        const float ua = noise_bipolar(jet);
        const float ub = noise_bipolar(mouth);
        const float rnd = 30.0f * rows_[kNoise][i] * ua * bp * (1.0f + pd);
        // The cubic is clamped before the last multiplication: a pd of 0.5 gives -0.375 and adds
        // 0.1875 to the drive, while a pd of 2 gives 6, clamped to 1, and takes 2 away.
        const float xin = bp + rnd - std::clamp(pd * (pd * pd - 1.0f), -1.0f, 1.0f) * pd;
        const float y = flush30(vc.b0 * xin - vc.b0 * vc.x2 - vc.a1 * vc.y1 - vc.a2 * vc.y2);
        vc.x2 = vc.x1;
        vc.x1 = xin;
        vc.y2 = vc.y1;
        vc.y1 = y;
        // 11-13: DC blocker, breath path, thump high-pass.
        const float z = flush30((pd - vc.dc_x) + c_dc_ * vc.dc_y);
        vc.dc_x = pd;
        vc.dc_y = z;
        vc.breath = flush30(vc.breath + c_b_ * (bp * ub - vc.breath));
        const float sig = z + rows_[kBreath][i] * vc.breath;
        const float g = vc.thump_g;
        // Solves the trapezoidal state-variable filter for this frame directly; s1 and s2 are its
        // integrator memories, and must be updated after hp and w are known.
        const float hp = (sig - (g + 1.4142f) * vc.s1 - vc.s2) / vc.thump_den;
        const float w = vc.s1 + g * hp;
        vc.s1 = flush30(2.0f * w - vc.s1);
        vc.s2 = flush30(2.0f * (vc.s2 + g * w) - vc.s2);
        // 14-15: output, and the guard that restarts a voice gone non-finite.
        const float thump = rows_[kThump][i];
        // Thump fades from the high-passed signal at 0 to the unfiltered one at 1.
        float o = rows_[kGain][i] * ((1.0f - thump) * hp + thump * sig) * (vc.out_gain * 0.2f);
        if (!std::isfinite(o) || !std::isfinite(vc.y1) || !std::isfinite(vc.s1) || !std::isfinite(vc.s2)) {
            // prev_gate is kept, so a note still held does not start again until its gate falls
            // and rises.
            vc.state = kEnvIdle;
            vc.env = 0.0f;
            vc.x1 = vc.x2 = vc.y1 = vc.y2 = vc.dc_x = vc.dc_y = vc.s1 = vc.s2 = vc.breath = 0.0f;
            o = 0.0f;
            ++guard_resets_;
        }
        // 16.
        vc.jet.next();
        vc.mouth.next();
        if (out) out[i] = o;
        vc.peak = std::fabs(o) > vc.peak ? std::fabs(o) : vc.peak * pk_dec;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(BeerBottle) { return new BeerBottle(); }
