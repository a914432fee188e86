#include "modules/oscillators/daisy_drawbars.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/gate_rows.h"
#include "dsp/fast_math.h"
#include "modules/oscillators/osc_common.h"
#include "node_factory.h"

namespace tovra {

namespace {
enum Inlet : int { kVOct = 0, kPitchMod = 1, kGate = 2 };
}  // namespace

DaisyDrawbars::DaisyDrawbars() {
    osc::touch_zero_row();
    type_id = 355;
    is_poly = true;
    gate_port = kGate;
    for (int i = 0; i < kBars; ++i) bars_[i] = SmoothedParameter(i == 0 ? 1.0f : 0.0f);
    for (int v = 0; v < kMaxVoices; ++v) reset_voice_bank(v);
}

void DaisyDrawbars::reset_voice_bank(int v) {
    restart(v);
    frequency_[v] = 0.0f;
    for (float& g : saw_gain_[v]) g = 0.0f;
    for (int i = 0; i < kBars; ++i) registration_[v][i] = unshifted_[v][i] = 0.0f;
    gain_[v] = 1.0f;
    shift_[v] = 0;
    prev_gate_[v] = 0.0f;
}

void DaisyDrawbars::restart(int v) {
    phase_[v] = 0.0f;
    next_[v] = 0.0f;
    segment_[v] = 0;
}

void DaisyDrawbars::set_param(int index, float value) {
    if (!std::isfinite(value) || pitch_.set(index, 0, value)) return;
    switch (index) {
        case 4: retrig_ = value > 0.5f; break;
        case 12: gain_param_.set(std::clamp(value, 0.0f, 1.0f)); break;
        default:
            if (index >= 5 && index <= 11) bars_[index - 5].set(std::clamp(value, 0.0f, 1.0f));
            break;
    }
}

namespace {

// The bank's rate in segments per frame and the octave shift of the
// registration: the bank never runs above half a segment per frame.
inline float bank_rate(float voct, float pitch_mod, float base, float fine, float pitch_depth, float sr, int& shift) {
    // No 0.001 Hz floor and no 0.49 sr ceiling here: the normalized
    // frequency is held within [0, 0.5] instead.
    float x = voct + base + fine / 1200.0f;
    x = std::clamp(x, -32.0f, 32.0f);
    const float f = 440.0f * fast_exp2(x) * (1.0f + pitch_mod * pitch_depth * 15.0f);
    const float fn = std::min(std::max(f, 0.0f) / sr, 0.5f);
    float F = 8.0f * fn;
    shift = 0;
    while (F > 0.5f) {
        shift += 2;
        F /= 2.0f;
    }
    return F;
}

}  // namespace

void DaisyDrawbars::set_registration(int v, const float* bar, float G) {
    for (int b = 0; b < kBars; ++b) unshifted_[v][b] = bar[b];
    gain_[v] = G;
    const int shift = shift_[v];
    float* reg = registration_[v];
    for (int b = 0; b < kBars; ++b) reg[b] = 0.0f;
    for (int b = 0; b + shift < kBars; ++b) reg[b + shift] = unshifted_[v][b];
    // The saw gains follow every frame.
    float* sg = saw_gain_[v];
    sg[0] = (reg[0] + 2.0f * reg[1]) * G;
    sg[1] = (reg[2] - reg[1] + 2.0f * reg[3]) * G;
    sg[2] = (reg[4] - reg[3] + 2.0f * reg[5]) * G;
    sg[3] = (reg[6] - reg[5]) * G;
}

bool DaisyDrawbars::row_constant(int port, int v, int from, int n, float& value) const {
    if (input_row_known_zero(*this, port, v)) {
        value = 0.0f;
        return true;
    }
    const float* row = osc::inlet(this, port, v) + from;
    value = row[0];
    return std::isfinite(value) && row_holds_one_value(row, n);
}

bool DaisyDrawbars::skip_silent_chunk(int v, int from, int n, float base, const Chunk& c, float sr) {
    // At Gain 0 every saw gain is zero, so is every correction: the voice
    // plays the sample it had prepared (zero here) and then silence, while
    // its phase runs on. With the pitch inlets held and Fine and Pitch Mod
    // Depth still, the phase runs at one rate, which is all that is left.
    float voct = 0.0f, pitch_mod = 0.0f;
    if (!row_constant(kVOct, v, from, n, voct) || !row_constant(kPitchMod, v, from, n, pitch_mod)) return false;
    // Without Retrig the gate is only remembered; with it, it must stay low.
    const float* gate = osc::inlet(this, kGate, v) + from;
    if (retrig_ && !input_row_known_zero(*this, kGate, v))
        for (int i = 0; i < n; ++i)
            if (gate[i] >= 0.5f) return false;
    if (!row_holds_one_value(c.fine, n) || !row_holds_one_value(c.depth, n)) return false;
    const int last = n - 1;
    prev_gate_[v] = osc::input(gate[last]);
    int shift = 0;
    const float F = bank_rate(osc::input(voct), osc::input(pitch_mod), base, c.fine[0], c.depth[0], sr, shift);
    float phase = phase_[v];
    int segment = segment_[v];
    for (int i = 0; i < n; ++i) {
        phase += F;
        int seg = static_cast<int>(phase);
        if (seg != segment && seg >= 8) {
            phase -= 8.0f;
            seg = 0;
        }
        segment = seg;
    }
    phase_[v] = phase;
    segment_[v] = segment;
    next_[v] = 0.0f;
    frequency_[v] = F;
    shift_[v] = shift;
    set_registration(v, c.bar[last], c.gain[last]);
    std::memset(out(0, v) + from, 0, sizeof(float) * static_cast<size_t>(n));
    ++silent_chunks_;
    return true;
}

void DaisyDrawbars::process(int frames, float sr) {
    if (frames < 1 || !(sr > 0.0f) || !osc::has_output(this, 0)) return;
    frames = clamp_block_frames(frames);
    osc::prepare_smoothers({&pitch_.fine, &pitch_.pitch_depth, &gain_param_}, sr);
    const float coef = smoothing_coef(sr);
    for (SmoothedParameter& b : bars_) b.prepare(sr, coef);
    const float base = pitch_.base();
    const int voices = voice_count();
    Chunk c;
    // The controls of a chunk of frames first, then each voice through the
    // chunk: the voices share nothing but the controls.
    for (int from = 0; from < frames; from += kChunk) {
        const int n = std::min(kChunk, frames - from);
        bool still = pitch_.fine.settled() && pitch_.pitch_depth.settled() && gain_param_.settled();
        for (const SmoothedParameter& bar : bars_) still = still && bar.settled();
        if (still) {
            // Smoothers at rest on their targets step to the same values.
            const float fine = pitch_.fine.current, depth = pitch_.pitch_depth.current;
            const float gain = std::clamp(gain_param_.current, 0.0f, 1.0f);
            float bar[kBars];
            for (int b = 0; b < kBars; ++b) bar[b] = bars_[b].current;
            for (int i = 0; i < n; ++i) {
                c.fine[i] = fine;
                c.depth[i] = depth;
                c.gain[i] = gain;
                for (int b = 0; b < kBars; ++b) c.bar[i][b] = bar[b];
            }
        } else {
            for (int i = 0; i < n; ++i) {
                c.fine[i] = pitch_.fine.advance();
                c.depth[i] = pitch_.pitch_depth.advance();
                c.gain[i] = std::clamp(gain_param_.advance(), 0.0f, 1.0f);
                for (int b = 0; b < kBars; ++b) c.bar[i][b] = bars_[b].advance();
            }
        }
        const bool muted = skip_silence_ && c.gain[0] == 0.0f && row_holds_one_value(c.gain, n);
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            if (muted && next_[v] == 0.0f && skip_silent_chunk(v, from, n, base, c, sr)) continue;
            const float* in_voct = osc::inlet(this, kVOct, v) + from;
            const float* in_pm = osc::inlet(this, kPitchMod, v) + from;
            const float* in_gate = osc::inlet(this, kGate, v) + from;
            float* o = out(0, v) + from;
            for (int i = 0; i < n; ++i) {
                const float g = osc::input(in_gate[i]);
                if (retrig_ && g >= 0.5f && prev_gate_[v] < 0.5f) restart(v);
                prev_gate_[v] = g;

                // The shift and the saw gains are recomputed every frame: the
                // registration moves down by octaves so that the bank never
                // runs above half a segment per frame.
                int shift = 0;
                frequency_[v] = bank_rate(osc::input(in_voct[i]), osc::input(in_pm[i]), base, c.fine[i], c.depth[i], sr, shift);
                shift_[v] = shift;
                set_registration(v, c.bar[i], c.gain[i]);
                const float* sg = saw_gain_[v];

                const float freq = frequency_[v];
                float self = next_[v];
                float next = 0.0f;
                float phase = phase_[v] + freq;
                int seg = static_cast<int>(phase);
                if (seg != segment_[v]) {
                    float d = 0.0f;
                    if (seg >= 8) {
                        phase -= 8.0f;
                        seg = 0;
                        d -= sg[0];
                    }
                    if ((seg & 3) == 0) d -= sg[1];
                    if ((seg & 1) == 0) d -= sg[2];
                    d -= sg[3];
                    if (d != 0.0f) {
                        const float t = (phase - static_cast<float>(seg)) / freq;
                        self += 0.5f * t * t * d;
                        next = -0.5f * (1.0f - t) * (1.0f - t) * d;
                    }
                }
                segment_[v] = seg;
                next += 0.125f * sg[0] * (phase - 4.0f);
                next += 0.25f * sg[1] * (phase - static_cast<float>(seg & 4) - 2.0f);
                next += 0.5f * sg[2] * (phase - static_cast<float>(seg & 6) - 1.0f);
                next += sg[3] * (phase - static_cast<float>(seg & 7) - 0.5f);
                phase_[v] = phase;
                next_[v] = next;
                o[i] = 2.0f * self;
            }
        }
    }
}

void DaisyDrawbars::on_wake(int voice, float) {
    if (voice >= 0 && voice < kMaxVoices) restart(voice);
}

void DaisyDrawbars::panic() {
    for (int v = 0; v < kMaxVoices; ++v) reset_voice_bank(v);
    for (SmoothedParameter& b : bars_) b.snap();
    pitch_.fine.snap();
    pitch_.pitch_depth.snap();
    gain_param_.snap();
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DaisyDrawbars) { return new DaisyDrawbars(); }
