/*
 * Makes dripping sounds: single impulses, from trigger edges or falling at random, ring three
 * two-pole resonators per channel. For each awake voice, process combines the smoothed parameters
 * with the modulation inputs, refreshes the cached coefficients if their keys moved, and feeds the
 * impulses in frame by frame. A voice that voice_at_rest finds silent, with no drop or trigger
 * coming, gets a zeroed output and just its peak follower and trigger memory moved on. The two
 * channels share coefficients but have their own resonator memories and random streams, so their
 * drops fall independently.
 */
#include "modules/physical/daisy_drip.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fast_math.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr uint64_t kDripSalt = 0x165667B19E3779F9ull;
constexpr uint64_t kDripStreamB = 0x27D4EB2F165667C5ull;
constexpr float kModeRatio[3] = {1.0f, 2.417f, 3.893f};
constexpr float kRunaway = 1.0e6f;

}  // namespace

DaisyDrip::DaisyDrip() {
    type_id = 334;
    is_poly = true;
    is_anchor = true;
    reports_activity = true;
    has_tail = true;
    is_passive = false;
    gate_port = 0;
    seed_ = physical_class_seed(kDripSalt);
    // Derived from seed_, so it has to follow it, and both must be ready before seed_streams.
    seed_b_ = splitmix64_mix((seed_ ^ kDripStreamB) + kSplitMixGamma);
    seed_streams();
    invalidate_caches();
}

void DaisyDrip::seed_streams() {
    for (int v = 0; v < kMaxVoices; ++v) {
        seed_voice_stream(voices_[v].rng[0], seed_, v);
        seed_voice_stream(voices_[v].rng[1], seed_b_, v);
    }
}

void DaisyDrip::invalidate_caches() {
    // A NaN key equals nothing, so the next rendered frame works the coefficients out again.
    for (Voice& vc : voices_) vc.key_freq = vc.key_decay = vc.key_tone = nan_key();
}

bool DaisyDrip::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    // The peak is measured before Gain, so a voice still ringing counts as active even with Gain
    // at zero.
    return voices_[voice].peak > kActiveLevel;
}

void DaisyDrip::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index >= 0 && index <= 4) {
        sm_[index].set(std::clamp(value, 0.0f, 1.0f));
    } else if (index == 5 || index == 6) {
        sm_[index].set(std::clamp(value, -1.0f, 1.0f));
    } else if (index == 7) {
        // Rounds by adding 0.5 and truncating: 0.5 up to just under 1.5 selects stereo, anything
        // else mono. Clamping first keeps the conversion to int in range.
        const float v = std::clamp(value + 0.5f, -4.0f, 4.0f);
        stereo_ = static_cast<int>(v) == 1;
    }
}

void DaisyDrip::panic() { reset_.raise(); }

void DaisyDrip::reset_now() {
    for (Voice& vc : voices_) {
        vc.peak = vc.prev_trig = 0.0f;
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 3; ++k) vc.y1[c][k] = vc.y2[c][k] = 0.0f;
    }
    invalidate_caches();
    last_sr_ = 0.0f;
    seed_streams();
    snap_all(list_);
}

void DaisyDrip::process(int frames, float sr) {
    if (!begin_physical_block(frames, sr, reset_, last_sr_, [this] { reset_now(); }, [this] { invalidate_caches(); }))
        return;
    const int n = voice_count();
    const float kr = 48000.0f / sr;
    const float pk_dec = std::pow(0.9995f, kr);
    fill_smoother_rows(list_, rows_, frames, sr, true);
    const bool stereo = stereo_;
    // In mono the second channel's resonators and random stream stand still.
    const int channels = stereo ? 2 : 1;
    const float top = 0.45f * sr;

    // No drops fall while Density, and its modulation or the Density Mod
    // input, stand at zero.
    const auto zero_row = [frames](const float* row) { return row[0] == 0.0f && row_holds_one_value(row, frames); };
    const bool no_density = skip_resting_voices && zero_row(rows_[kDensity]);
    const bool no_density_mod = zero_row(rows_[kDensityMod]);

    for (int v = 0; v < n; ++v) {
        if (!awake(v)) continue;
        Voice& vc = voices_[v];
        // A density of zero also draws no random numbers, so skipping the frames leaves the
        // streams where rendering would.
        if (no_density && voice_at_rest(vc, v, frames, channels, no_density_mod || input_row_known_zero(*this, 1, v))) {
            // The resonators stay at zero and so does the output; the peak
            // follower decays as it would.
            for (int c = 0; c < channels; ++c)
                if (float* o = output_row(*this, c, v)) std::memset(o, 0, sizeof(float) * static_cast<size_t>(frames));
            if (vc.peak != 0.0f)
                for (int i = 0; i < frames; ++i) vc.peak *= pk_dec;
            // The last frame's trigger is kept so that an edge at the start of the next block is
            // judged correctly.
            vc.prev_trig = input_row_known_zero(*this, 0, v) ? 0.0f : finite_or_zero(input_row(*this, 0, v)[frames - 1]);
            continue;
        }
        const float* in_trig = input_row(*this, 0, v);
        const float* in_dens = input_row(*this, 1, v);
        const float* in_freq = input_row(*this, 2, v);
        float* out[2] = {output_row(*this, 0, v), stereo ? output_row(*this, 1, v) : nullptr};
        for (int i = 0; i < frames; ++i) {
            const float decay = rows_[kDecay][i];
            const float tone = rows_[kTone][i];
            const float dm = clamp_lo_nan(rows_[kDensity][i] + rows_[kDensityMod][i] * finite_or_zero(in_dens[i]), 0.0f, 1.0f);
            const float fm = clamp_lo_nan(rows_[kFreq][i] + rows_[kFreqMod][i] * finite_or_zero(in_freq[i]), 0.0f, 1.0f);
            // Written as a negated equality so that NaN keys count as changed.
            if (!(fm == vc.key_freq && decay == vc.key_decay && tone == vc.key_tone)) {
                vc.key_freq = fm;
                vc.key_decay = decay;
                vc.key_tone = tone;
                // At 48000 Hz the radius runs from 0.995 to 0.9998, a 60 dB decay of about 29 ms
                // to 0.72 s; the power of kr holds these times at other rates.
                const float r = std::pow(0.995f + 0.0048000216f * decay, kr);
                // Tone scales the two upper modes alone, down to 15 percent at zero.
                const float t = 0.15f + 0.85f * tone;
                // Four octaves around 900 Hz: 225 Hz at 0, 3600 Hz at 1.
                const float f0 = 900.0f * std::exp2(4.0f * (fm - 0.5f));
                const float g[3] = {0.1f, 0.055f * t, 0.03f * t};
                for (int k = 0; k < 3; ++k) {
                    float f = std::min(f0 * kModeRatio[k], top);
                    if (f < 20.0f) f = 20.0f;
                    vc.b1[k] = 2.0f * r * std::cos(kTwoPi * f / sr);
                    vc.b2[k] = -r * r;
                    vc.gain[k] = g[k];
                }
            }
            const float trig = finite_or_zero(in_trig[i]);
            // Only a rise through 0.5 strikes, so a held trigger gives one impulse, shared by both
            // channels.
            const float imp = (trig >= 0.5f && vc.prev_trig < 0.5f) ? 1.0f : 0.0f;
            vc.prev_trig = trig;
            // From 3 drops a second near zero density to 2200 at full. Above 8 a second, norm
            // shrinks each drop so that rate times norm squared stays at 8, which holds the
            // average power steady: at 2200 it is about 0.06.
            const float rate = 3.0f * std::pow(733.33331f, dm);
            const float norm = rate <= 8.0f ? 1.0f : std::sqrt(8.0f / rate);
            const float chance = rate / sr;
            float level = 0.0f;
            for (int c = 0; c < channels; ++c) {
                float e = imp;
                // The dm test comes first, so zero density neither drops nor draws. A second
                // number is drawn only when a drop falls, and sets its strength from 0.6 upwards
                // before norm.
                if (dm > 0.0f && noise_unipolar(vc.rng[c]) < chance) e = imp + norm * (0.6f + 0.4f * noise_unipolar(vc.rng[c]));
                float sum = 0.0f;
                for (int k = 0; k < 3; ++k) sum += resonator_step(vc.y1[c][k], vc.y2[c][k], vc.b1[k], vc.b2[k], vc.gain[k] * e);
                // Audio-rate Freq Mod switches the coefficients every sample, and
                // such a switched two-pole can run away: a channel that leaves any
                // plausible level starts again from rest.
                if (!(std::fabs(sum) < kRunaway)) {
                    // The negated test brings a NaN here as well as a large sum.
                    for (int k = 0; k < 3; ++k) vc.y1[c][k] = vc.y2[c][k] = 0.0f;
                    sum = 0.0f;
                }
                level = std::max(level, std::fabs(sum));
                if (out[c]) out[c][i] = rows_[kGain][i] * sum;
            }
            vc.peak = level > vc.peak ? level : vc.peak * pk_dec;
        }
    }
}

bool DaisyDrip::voice_at_rest(const Voice& vc, int v, int frames, int channels, bool no_drops) const {
    // Cheap tests come first; the trigger row is scanned only once the resonators in use are found
    // at exactly zero.
    if (!no_drops || vc.prev_trig >= 0.5f) return false;
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < 3; ++k)
            if (vc.y1[c][k] != 0.0f || vc.y2[c][k] != 0.0f) return false;
    if (input_row_known_zero(*this, 0, v)) return true;
    const float* trig = input_row(*this, 0, v);
    for (int i = 0; i < frames; ++i)
        if (finite_or_zero(trig[i]) >= 0.5f) return false;
    return true;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DaisyDrip) { return new DaisyDrip(); }
