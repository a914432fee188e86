/*
 * Synthesises a polyphonic speech-like voice with one of two models: a band-limited ramp through
 * five band-pass formant filters, or three sine formants restarted at each glottal pulse. Each
 * block, process() applies a pending reset, refits the filters if the sample rate changed, skips
 * silent voices, then steps the smoothers and renders the rest frame by frame. A rising gate
 * starts a voice with a short consonant; the gate's fall does not stop it. The sound ends at a
 * reset, or through a short fade once the engine drops a voice it had held active.
 */
#include "modules/drums/speak_machine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "modules/gate_rows.h"
#include "modules/drums/drum_conventions.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kPowerFloor = 0.001f;
// The fade of a voice that the engine stops keeping awake.
constexpr float kReleaseFadeSeconds = 0.005f;

// [vowel][register][formant] = {frequency code, amplitude code}.
constexpr uint8_t kFormants[5][5][5][2] = {
    {{{74, 255}, {83, 114}, {97, 90}, {98, 90}, {100, 25}},
     {{75, 255}, {84, 128}, {100, 114}, {101, 101}, {103, 20}},
     {{76, 255}, {85, 128}, {100, 18}, {102, 16}, {104, 3}},
     {{79, 255}, {85, 161}, {101, 25}, {104, 4}, {110, 0}},
     {{79, 255}, {85, 128}, {101, 6}, {106, 25}, {110, 0}}},
    {{{67, 255}, {91, 64}, {98, 90}, {101, 64}, {102, 32}},
     {{67, 255}, {92, 51}, {99, 64}, {103, 51}, {105, 25}},
     {{69, 255}, {93, 51}, {100, 32}, {102, 25}, {103, 25}},
     {{67, 255}, {91, 16}, {100, 8}, {103, 4}, {110, 0}},
     {{65, 255}, {95, 25}, {101, 45}, {105, 2}, {110, 0}}},
    {{{59, 255}, {92, 8}, {99, 40}, {102, 20}, {104, 10}},
     {{61, 255}, {94, 45}, {101, 32}, {103, 25}, {105, 8}},
     {{60, 255}, {93, 16}, {101, 16}, {104, 4}, {105, 4}},
     {{65, 255}, {92, 25}, {100, 8}, {105, 4}, {110, 0}},
     {{60, 255}, {96, 64}, {101, 12}, {106, 12}, {110, 1}}},
    {{{67, 255}, {78, 72}, {98, 22}, {99, 25}, {101, 2}},
     {{67, 255}, {79, 80}, {99, 64}, {101, 64}, {102, 12}},
     {{68, 255}, {79, 80}, {100, 12}, {102, 20}, {103, 5}},
     {{69, 255}, {79, 90}, {101, 40}, {104, 10}, {110, 0}},
     {{69, 255}, {79, 72}, {101, 20}, {106, 20}, {110, 0}}},
    {{{65, 255}, {74, 25}, {98, 6}, {100, 10}, {101, 4}},
     {{65, 255}, {74, 25}, {100, 36}, {101, 51}, {103, 12}},
     {{66, 255}, {75, 25}, {100, 18}, {102, 8}, {104, 5}},
     {{63, 255}, {77, 64}, {99, 8}, {104, 2}, {110, 0}},
     {{63, 255}, {77, 40}, {100, 4}, {106, 2}, {110, 0}}},
};

// (f1, a1, f2, a2, f3, a3): vowels 0..4, consonants 5..16, 17 repeats 16.
constexpr uint8_t kPhonemes[18][6] = {
    {60, 15, 90, 13, 200, 1},  {40, 13, 114, 12, 139, 6}, {33, 14, 155, 12, 209, 7}, {22, 13, 189, 10, 247, 8},
    {51, 15, 99, 12, 195, 1},  {29, 13, 65, 8, 180, 0},   {13, 12, 103, 3, 182, 0},  {20, 15, 114, 3, 213, 0},
    {13, 7, 164, 3, 222, 14},  {13, 9, 121, 9, 254, 0},   {40, 12, 112, 10, 114, 5}, {24, 13, 54, 8, 157, 0},
    {33, 14, 155, 12, 166, 7}, {36, 14, 83, 8, 249, 1},   {40, 14, 114, 12, 139, 6}, {13, 5, 58, 5, 182, 5},
    {13, 7, 164, 10, 222, 14}, {13, 7, 164, 10, 222, 14},
};

// Each code is about 1.6 dB above the one before, so 0 to 15 span about 24 dB. Code 0 is the
// quietest level, not silence.
constexpr float kSamAmplitude[16] = {0.03125f,  0.037563f, 0.045151f, 0.054273f, 0.065237f, 0.078415f,
                                     0.094256f, 0.113298f, 0.136186f, 0.163697f, 0.196767f, 0.236517f,
                                     0.284297f, 0.341729f, 0.410764f, 0.493745f};

// Codes count semitones with 33 at 55 Hz: code 69 gives 55 * 2^(36/12) = 440 Hz.
float code_to_hz(float code) { return 55.0f * std::exp2((std::fmin(code, 160.0f) - 33.0f) / 12.0f); }

float lerp(float a, float b, float t) { return a + (b - a) * t; }

}  // namespace

SpeakMachine::SpeakMachine() {
    type_id = 396;
    is_poly = true;
    is_anchor = false;
    is_passive = false;
    has_tail = false;
    // A released voice fades out over a few milliseconds instead of
    // stopping on one sample; the engine keeps it awake for that long.
    reports_activity = true;
    // reset_voice() sets up the filters only once sr_ is positive; process() does it when it meets
    // a new rate.
    for (int v = 0; v < kMaxVoices; ++v) reset_voice(v);
}

// Only a running fade counts: a voice that speaks without fading reports false here.
bool SpeakMachine::is_voice_internally_active(int voice) const {
    return voice >= 0 && voice < kMaxVoices && voices[voice].fade > 0;
}

// A non-finite value is dropped and the last setting stays. Octave and model are rounded to whole
// steps and take effect without smoothing; the other controls go through their smoothers.
void SpeakMachine::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case 0: power.set(value); break;
        case 1: octave = static_cast<int>(clamp_to(std::round(value), 0.0f, 6.0f)); break;
        case 2: tune.set(clamp_to(value, -24.0f, 24.0f)); break;
        case 3: fine.set(clamp_to(value, -100.0f, 100.0f)); break;
        case 4: model = static_cast<int>(clamp_to(std::round(value), 0.0f, 1.0f)); break;
        case 5: sound.set(clamp_to(value, 0.0f, 1.0f)); break;
        case 6: color.set(clamp_to(value, 0.0f, 1.0f)); break;
        case 7: gain.set(clamp_to(value, 0.0f, 2.0f)); break;
        case 8: pitch_depth.set(clamp_to(value, 0.0f, 1.0f)); break;
        case 9: sound_depth.set(clamp_to(value, -1.0f, 1.0f)); break;
        case 10: color_depth.set(clamp_to(value, -1.0f, 1.0f)); break;
        default: break;
    }
}

// Only stores the flag. process() compares it with release_armed to decide when the fade starts.
void SpeakMachine::set_voice_active(int voice, bool active) {
    if (voice >= 0 && voice < kMaxVoices) voices[voice].engine_active = active;
}

// Needs a positive sr. The key 1e9 lies above any key formant_sample() can form, so each formant
// is tuned afresh at its next frame, which a new sample rate requires.
void SpeakMachine::init_filters(Voice& s, float sr) {
    s.coloration.init(sr);
    s.coloration.set_freq(std::fmin(sr / 3.0f, 800.0f));
    s.coloration.set_res(0.0f);
    for (int k = 0; k < 5; ++k) {
        s.formant[k].init(sr);
        s.formant[k].set_res(0.9f);
        s.formant_key[k] = 1e9f;
    }
}

// Leaves gate and velocity alone, so a gate that was high before a wake and still is does not
// count as a new edge. apply_pending_reset() clears them too, so after a panic a held gate fires
// again.
void SpeakMachine::reset_voice(int v) {
    Voice& s = voices[v];
    s.speaking = false;
    s.release_armed = false;
    s.fade = 0;
    s.consonant = s.sam_consonant = 0;
    s.glottal_phase = s.sam_phase = 0.0f;
    s.next_sample = s.pulse_lp = 0.0f;
    s.dc_in = s.dc_out = 0.0f;
    for (uint32_t& p : s.formant_phase) p = 0u;
    if (sr_ > 0.0f) init_filters(s, sr_);
    s.pitch_hz = 440.0f;
    // NaN compares unequal to every value, so the next rendered frame works out pitch_hz anew.
    s.pitch_exp = NAN;
    for (float& k : s.formant_key) k = 1e9f;
}

void SpeakMachine::on_wake(int voice, float) {
    if (voice >= 0 && voice < kMaxVoices) reset_voice(voice);
}

// Raises a request only; the voices are touched at the start of the next process() call, not here.
void SpeakMachine::panic() { reset_requested_.raise(); }

void SpeakMachine::apply_pending_reset() {
    if (!reset_requested_.take()) return;
    for (int v = 0; v < kMaxVoices; ++v) {
        reset_voice(v);
        voices[v].gate = 0.0f;
        voices[v].velocity = voices[v].velocity_gain = 1.0f;
    }
    // The smoothed values and their targets stay where they are; only these two fields are
    // cleared.
    for (SmoothedParameter* p : {&power, &tune, &fine, &sound, &color, &gain, &pitch_depth, &sound_depth, &color_depth})
        p->coef = p->last_sr = 0.0f;
}

float SpeakMachine::formant_sample(Voice& s, float a_pos, float c_pos, float sr) {
    float p = s.pitch_hz / sr;
    // During the consonant the pitch drops an octave. The count falls before it is tested again
    // below, so on its last frame the pitch is still halved but the first formant is already back
    // at full frequency.
    if (s.consonant > 0) {
        --s.consonant;
        p *= 0.5f;
    }
    // Band-limited falling ramp: the jump is spread over this and the next sample.
    float now = s.next_sample;
    s.glottal_phase += p;
    float correction = 0.0f;
    if (s.glottal_phase >= 1.0f) {
        s.glottal_phase -= 1.0f;
        // t is the part of a sample that has passed since the wrap. With p = 0.01 and a wrapped
        // phase of 0.0025, t = 0.25: the sample going out loses 0.03125 and the next one gains
        // 0.28125. Correcting both sides of the jump is why the output runs one sample behind the
        // phase.
        const float t = s.glottal_phase / p;
        now -= 0.5f * t * t;
        const float r = 1.0f - t;
        correction = 0.5f * r * r;
    }
    s.next_sample = s.glottal_phase + correction;

    // What is left after subtracting a one-pole low-pass is a high-passed ramp whose corner
    // follows the pitch. The cap of 1 keeps the low-pass from overshooting at high p.
    const float x = (now - 0.5f) - s.pulse_lp;
    s.pulse_lp += std::fmin(16.0f * p, 1.0f) * x;
    s.coloration.process(x);
    const float source = 4.0f * s.coloration.out_band;

    // 3.999 rather than 4 keeps i and j at 3 or less, so the i + 1 and j + 1 lookups stay inside
    // the 5 x 5 table. A position of 0.5 gives 1.9995, almost entirely entry 2.
    const float a = 3.999f * a_pos, b = 3.999f * c_pos;
    const int i = static_cast<int>(a), j = static_cast<int>(b);
    const float fa = a - static_cast<float>(i), fb = b - static_cast<float>(j);
    const bool consonant = s.consonant > 0;
    float sum = 0.0f;
    for (int k = 0; k < 5; ++k) {
        auto at = [&](int vi, int rj, int field) { return static_cast<float>(kFormants[vi][rj][k][field]); };
        const float code = lerp(lerp(at(i, j, 0), at(i, j + 1, 0), fb), lerp(at(i + 1, j, 0), at(i + 1, j + 1, 0), fb), fa);
        const float amp = lerp(lerp(at(i, j, 1), at(i, j + 1, 1), fb), lerp(at(i + 1, j, 1), at(i + 1, j + 1, 1), fb), fa);
        const float limited = std::fmin(code, 160.0f);
        // Filters are retuned only when their key changes. Codes end at 160, so the extra 1000
        // keeps the halved first formant apart from the plain one and forces a retune at both ends
        // of the consonant.
        const float key = limited + (k == 0 && consonant ? 1000.0f : 0.0f);
        if (key != s.formant_key[k]) {
            s.formant_key[k] = key;
            // The cap matters at low rates: code 110 is about 4699 Hz, but at 16000 Hz it is held
            // to 3840 Hz.
            float fc = std::fmax(std::fmin(code_to_hz(limited), 0.24f * sr), 1e-6f);
            if (k == 0 && consonant) fc *= 0.5f;
            s.formant[k].set_freq(fc);
        }
        s.formant[k].process(source);
        sum += s.formant[k].out_band * amp * (1.0f / 256.0f);
    }
    s.coloration.flush();
    for (DaisySvf& f : s.formant) f.flush();
    if (std::fabs(s.pulse_lp) < 1e-20f) s.pulse_lp = 0.0f;
    return sum;
}

float SpeakMachine::sam_sample(Voice& s, float a_pos, float c_pos, float sr) {
    // The cap keeps a glottal period at 16 samples or longer.
    const float p = std::fmin(s.pitch_hz / sr, 0.0625f);
    if (s.sam_consonant > 0) --s.sam_consonant;
    // A consonant lands exactly on a row from 5 to 16, so u is 0; row 17 exists only so that n + 1
    // can be read. Vowels stay below 4 and never blend into the consonant rows.
    const float position = s.sam_consonant > 0 ? static_cast<float>(s.consonant_index + 5) : 3.9999f * a_pos;
    const int n = static_cast<int>(position);
    const float u = position - static_cast<float>(n);
    // Phase step per table unit, with 2^32 as one cycle. A unit is 8 Hz at c_pos 0 and 28 Hz at 1,
    // so a code of 60 sounds at 480 to 1680 Hz.
    const double k = (1.0 + 2.5 * static_cast<double>(c_pos)) * 8.0 * 4294967296.0 / static_cast<double>(sr);
    uint32_t inc[3];
    float amp[3];
    for (int m = 0; m < 3; ++m) {
        const float f = lerp(kPhonemes[n][2 * m], kPhonemes[n + 1][2 * m], u);
        const double step = k * static_cast<double>(f);
        // Converting a double beyond the uint32_t range is undefined, so the step saturates first.
        inc[m] = step >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(step);
        amp[m] = lerp(kSamAmplitude[kPhonemes[n][2 * m + 1]], kSamAmplitude[kPhonemes[n + 1][2 * m + 1]], u);
    }
    s.sam_phase += p;
    if (s.sam_phase >= 1.0f) {
        s.sam_phase -= 1.0f;
        // The sines restart where the pulse fell between two samples, each advanced by the
        // fraction since then, so the restart does not snap to the sample grid.
        const double since = static_cast<double>(s.sam_phase / p);
        for (int m = 0; m < 3; ++m) {
            const double restart = std::fmod(std::trunc(since * inc[m]), 4294967296.0);
            s.formant_phase[m] = static_cast<uint32_t>(restart);
        }
    } else {
        for (int m = 0; m < 3; ++m) s.formant_phase[m] += inc[m];
    }
    float sum = 0.0f;
    for (int m = 0; m < 3; ++m)
        sum += amp[m] * std::sin(kDrumTwoPi * static_cast<float>(s.formant_phase[m] * (1.0 / 4294967296.0)));
    // The envelope falls from 1 towards 0 over each glottal period, so the sines have faded out
    // before their restart.
    return (1.0f - s.sam_phase) * sum;
}

void SpeakMachine::process(int frames, float sr) {
    apply_pending_reset();
    if (frames > kMaxFrames) frames = kMaxFrames;
    if (num_outputs < 1 || num_inputs < 6 || !(sr > 0.0f)) return;
    if (sr != sr_) {
        sr_ = sr;
        for (Voice& s : voices) init_filters(s, sr);
    }
    const int nv = voice_count();
    const bool sam = model == 1;
    const float octave_offset = static_cast<float>(octave - 3);
    const int sam_countdown = static_cast<int>(0.05f * sr);
    // At least 1, because the ramp divides by it and a fade of 0 means none is running.
    const int fade_frames = std::max(1, static_cast<int>(kReleaseFadeSeconds * sr));
    // The SAM voice's glottal envelope times its restarted sines carries a
    // DC offset (about a quarter of its level): a 10 Hz high-pass takes it
    // out, so that chords add no offset and a voice's fade-out no thump.
    const float dc_pole = 1.0f - kDrumTwoPi * 10.0f / sr;

    // A voice that is not speaking and gets no gate in the block stays
    // silent throughout: its row is zeroed here and its frames skipped. Its
    // pitch is worked out again at its next frame, from the same inputs.
    uint32_t resting = 0;
    if (skip_silence_) {
        // Resting voices miss the per-frame arming of the release further down, so the second
        // lambda does it for them.
        resting = rest_silent_voices(
            *this, voices, nv, 2, frames, [](const Voice& s) { return !s.speaking && s.fade == 0; },
            [&](Voice& s) { if (s.engine_active) s.release_armed = true; ++silent_blocks_; });
    }
    // With every awake voice at rest, a frame has only the module's own
    // state to move.
    const bool all_resting = resting == awake_voice_mask(*this, nv);

    for (int i = 0; i < frames; ++i) {
        const float pw = step_smoother(power, sr);
        const float tn = step_smoother(tune, sr);
        const float fn = step_smoother(fine, sr);
        const float sd = step_smoother(sound, sr);
        const float cl = step_smoother(color, sr);
        const float gn = step_smoother(gain, sr);
        const float pd = step_smoother(pitch_depth, sr);
        const float sdd = step_smoother(sound_depth, sr);
        const float cdd = step_smoother(color_depth, sr);
        // With the power down only the smoothers move. Gates, phases and fades stand still, so a
        // gate that rises meanwhile and is still high fires on the first frame after power
        // returns.
        if (pw < kPowerFloor) {
            for (int v = 0; v < nv; ++v)
                if (awake(v) && !((resting >> v) & 1u)) out(0, v)[i] = 0.0f;
            continue;
        }
        if (all_resting) continue;
        const float pitch_base = octave_offset + tn / 12.0f + fn / 1200.0f;

        for (int v = 0; v < nv; ++v) {
            if (!awake(v) || ((resting >> v) & 1u)) continue;
            Voice& s = voices[v];
            const float a_pos = clamp_to(sd + sdd * finite_or_zero(in(3, v)[i]), 0.0f, 1.0f);
            const float c_pos = clamp_to(cl + cdd * finite_or_zero(in(4, v)[i]), 0.0f, 1.0f);
            // Pitch in octaves from 440 Hz. Input 1 at a value of 1 and full depth adds 7
            // semitones.
            const float x = finite_or_zero(in(0, v)[i]) + pitch_base + pd * finite_or_zero(in(1, v)[i]) * (7.0f / 12.0f);
            if (x != s.pitch_exp) {
                s.pitch_exp = x;
                s.pitch_hz = clamp_to(440.0f * std::exp2(clamp_to(x, -64.0f, 64.0f)), 27.5f, 880.0f);
            }

            const float g_in = finite_or_zero(in(2, v)[i]);
            // The edge sets no phase or filter state: a new hit carries on from where the
            // generators stood, and it cancels a running fade.
            if (g_in >= 0.5f && s.gate < 0.5f) {
                s.speaking = true;
                s.release_armed = false;
                s.fade = 0;
                if (in_signal(5, v)) {
                    // The curve returns 1 at 0, so a patched velocity of 0 or NaN plays at full
                    // level, while 0.5 gives about 0.126.
                    const float vel = in(5, v)[i];
                    s.velocity = std::isnan(vel) ? 0.0f : clamp_to(vel, 0.0f, 1.0f);
                    s.velocity_gain = velocity_curve_gain(s.velocity);
                } else {
                    s.velocity = s.velocity_gain = 1.0f;
                }
                if (sam) {
                    s.sam_consonant = sam_countdown;
                    // The consonant is picked once per hit from the controls and pitch. With c_pos
                    // 0.5, a_pos 0.25 and 440 Hz at 48000 Hz the product is 30.22, and 30 % 12 = 6
                    // selects row 11.
                    s.consonant_index = static_cast<int>(8.0f * (7.0f * c_pos + 3.0f * s.pitch_hz / sr + a_pos)) % 12;
                } else {
                    s.consonant = sam_countdown;
                }
            }
            // A fade needs the engine to have held the voice active since its last gate edge and
            // then let go. A hit on a voice not held active therefore is not cut at once.
            if (s.engine_active) {
                s.release_armed = true;
            } else if (s.release_armed && s.speaking && s.fade == 0) {
                s.fade = fade_frames;
            }
            s.gate = g_in;
            float ramp = 1.0f;
            // At 240 fade frames the ramp runs 240/240, 239/240 and so on to 2/240; the last frame
            // ends the speech and is written as 0 below.
            if (s.fade > 0) {
                ramp = static_cast<float>(s.fade) / static_cast<float>(fade_frames);
                if (--s.fade == 0) s.speaking = false;
            }

            if (!s.speaking) {
                out(0, v)[i] = 0.0f;
                continue;
            }
            float y;
            if (sam) {
                const float raw = sam_sample(s, a_pos, c_pos, sr);
                // dc_in still holds the previous raw sample here, so it may be overwritten only
                // after this line.
                s.dc_out = raw - s.dc_in + dc_pole * s.dc_out;
                s.dc_in = raw;
                if (std::fabs(s.dc_out) < 1e-20f) s.dc_out = 0.0f;
                y = s.dc_out;
            } else {
                y = formant_sample(s, a_pos, c_pos, sr);
            }
            out(0, v)[i] = finite_or_zero(gn * y * s.velocity_gain * ramp);
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SpeakMachine) { return new SpeakMachine(); }
