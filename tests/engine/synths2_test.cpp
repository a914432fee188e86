/*
 * Plays five synth voice modules through a one-module rig and judges the samples they render, or
 * the state inside their voices. A test sets parameters, installs a function that gives pitch,
 * gate and velocity for a voice and frame, renders, then measures a window cut out with slice. The
 * frame count runs on from one render call to the next, so a test that replays a note sets it back
 * to 0 first. Two Pi Mini tests drive the module by hand instead and set the global polyphony,
 * which they put back to 8 for the tests that follow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/midi/midi_parse.h"
#include "modules/synths/mda_dx10.h"
#include "modules/synths/mda_jx10.h"
#include "modules/synths/pi_mini.h"
#include "modules/synths/ping_synth.h"
#include "modules/synths/plank_bass.h"
#include "node_factory.h"
#include "physical_test_rig.h"
#include "render/node_access.h"
#include "spectrum_test_util.h"
#include "synths2_test_rig.h"
#include "tests/support/engine/levels.h"
#include "tovra_api.h"

namespace {

using tovra::test::all_finite;
using tovra::test::cents;
using tovra::test::peak_frequency;
using tovra::test::peak_near;
using tovra::test::VoiceRig;

// Node type numbers, as the rig and create_tovra_node take them. They must match the numbers the
// factory knows, or a test would build a different module and its downcast of the voice would be
// invalid.
constexpr int kPiMini = 352;
constexpr int kDx = 391;
constexpr int kJx = 392;
constexpr int kPing = 394;
constexpr int kPlank = 395;
// Frame counts across the tests are worked out for this rate: 240 frames are 5 ms, 4800 are 100
// ms. Changing it would shift the expected envelope ends as well as the frequencies.
constexpr float kSr = 48000.0f;

// The window is half open: `from` is inside and `to` is outside, so a gate from 1000 to 1100 is
// high for exactly 100 frames. A negative `to` means the window never closes, which is how a held
// note is written.
bool in_window(long f, long from, long to) { return f >= from && (to < 0 || f < to); }

using Params = std::vector<std::pair<int, float>>;
// MDA DX FM as a plain held carrier: no modulation, Decay held.
const Params kDxCarrier = {{6, 0.0f}, {15, 0.0f}, {11, 0.99f}};
// Plank Bass at Octave 3, the longest ring and the brightest damper.
const Params kPlankRinging = {{1, 3.0f}, {8, 8.0f}, {4, 1.0f}};

void set_params(VoiceRig& r, const Params& ps) {
    for (const auto& [i, v] : ps) r.param(i, v);
}

// Copies n samples and does no range check, so from + n must not pass the end of x. Tests
// therefore render at least the settling time plus the whole analysis window.
std::vector<float> slice(const std::vector<float>& x, size_t from, size_t n) {
    return std::vector<float>(x.begin() + static_cast<long>(from), x.begin() + static_cast<long>(from + n));
}

using tovra::test::last_above;
using tovra::test::peak_abs;
using tovra::test::rms;

// A held note from `on` on voice v at pitch `voct`, velocity 1.
VoiceRig::Fn held_note(long on, float voct, long off = -1, float vel = 1.0f) {
    // Captures by value, because the function is stored in the rig and called long after held_note
    // has returned. The voice index is ignored, so every voice of a rig gets the same note, and
    // pitch and velocity stay constant even while the gate is low.
    return [=](int port, int, long f) {
        if (port == 0) return voct;
        if (port == 1) return in_window(f, on, off) ? 1.0f : 0.0f;
        return vel;
    };
}

// ------------------------------------------------------------------ pitch

struct PitchCase {
    const char* name;
    int type;
    Params params;
    float voct;
    // The frequency expected at the pitch input `voct` with `params` applied. The peak search
    // starts from it, and tolerance_cents is measured against it.
    double hz;
    double tolerance_cents;
};

TEST(Synths2Pitch, EachVoicePlaysItsNominalPitch) {
    // One unit of pitch input doubles the frequency, hence 220, 440 and 880 Hz for -1, 0 and +1.
    // In the Ping Synth saw row the two tunings cancel: one octave up and twelve semitones down
    // give 440 Hz again.
    const std::vector<PitchCase> cases = {
        {"MDA DX FM, Octave 3, no modulation", kDx, {{1, 3.0f}, {6, 0.0f}, {15, 0.0f}}, 0.0f, 440.0, 2.0},
        {"MDA DX FM, Octave 6", kDx, {{1, 6.0f}, {6, 0.0f}, {15, 0.0f}}, 0.0f, 3520.0, 2.0},
        {"MDA JX SN, Octave 2, OSC Mix 0", kJx, {{1, 2.0f}, {3, 0.0f}, {7, 0.5f}}, 0.0f, 440.0, 3.0},
        {"Plank Bass, Damper 0", kPlank, {{1, 3.0f}, {4, 0.0f}, {8, 8.0f}}, 0.0f, 440.0, 10.0},
        {"Plank Bass, Damper 0.3", kPlank, {{1, 3.0f}, {4, 0.3f}, {8, 8.0f}}, 0.0f, 440.0, 10.0},
        {"Plank Bass, Damper 1", kPlank, {{1, 3.0f}, {4, 1.0f}, {8, 8.0f}}, 0.0f, 440.0, 10.0},
        {"Plank Bass, an octave down", kPlank, {{1, 3.0f}, {4, 1.0f}, {8, 8.0f}}, -1.0f, 220.0, 10.0},
        {"Ping Synth sine, V/Oct 0", kPing, {{4, 0.0f}, {5, 5000.0f}}, 0.0f, 440.0, 1.0},
        {"Ping Synth sine, V/Oct +1", kPing, {{4, 0.0f}, {5, 5000.0f}}, 1.0f, 880.0, 1.0},
        {"Ping Synth saw, Octave +1, Tune -12", kPing, {{1, 3.0f}, {2, -12.0f}, {4, 2.0f}, {5, 5000.0f}}, 0.0f,
         440.0, 1.0},
        {"Ping Synth triangle, V/Oct -1", kPing, {{4, 1.0f}, {5, 5000.0f}}, -1.0f, 220.0, 1.0},
    };
    for (const PitchCase& c : cases) {
        VoiceRig r(c.type, 1);
        set_params(r, c.params);
        // The note waits 4800 frames (100 ms) so parameter changes can settle, and the window
        // opens another 2048 frames after it starts, which keeps the attack out of the spectrum.
        // The run ends exactly where the window does.
        r.src->fn = held_note(4800, c.voct);
        const std::vector<float> y = r.run(4800 + 2048 + 8192);
        const std::vector<float> w = slice(y, 4800 + 2048, 8192);
        ASSERT_TRUE(all_finite(y)) << c.name;
        // Guards the pitch check: in a silent window the strongest peak would be rounding noise
        // and its frequency would mean nothing.
        ASSERT_GT(rms(w, 0, w.size()), 1e-4) << c.name;
        EXPECT_NEAR(cents(peak_near(w, kSr, c.hz), c.hz), 0.0, c.tolerance_cents) << c.name;
    }
}

// Voices 0 and 5 are five steps of 0.002 semitone apart, 0.01 semitone or 1 cent. At 440 Hz that
// is about 0.25 Hz, so the window is four times as long as in the other pitch tests.
TEST(Synths2Pitch, JxVoicesSitAHairApart) {
    VoiceRig r(kJx, 6);
    r.param(3, 0.0f);
    r.param(7, 0.5f);
    r.src->fn = held_note(0, 0.0f);
    const auto y = r.run_voices(2048 + 32768, 6);
    const double f0 = peak_frequency(slice(y[0], 2048, 32768), kSr, 50.0);
    const double f5 = peak_frequency(slice(y[5], 2048, 32768), kSr, 50.0);
    EXPECT_NEAR(cents(f5, f0), 1.0, 0.3) << "0.002 semitone per voice index";
}

// Renders the same noise at two pitches 2.5 octaves apart and demands equal samples. Any use of
// the pitch input by wave 4 or 5 would show as a mismatch.
TEST(Synths2Pitch, NoiseWavesIgnoreVOct) {
    for (float wave : {4.0f, 5.0f}) {
        VoiceRig r(kPing, 1);
        r.param(4, wave);
        r.param(5, 5000.0f);
        r.run(9600);  // the Decay smoother settles
        std::vector<float> runs[2];
        for (int k = 0; k < 2; ++k) {
            // The panic reseeds the streams, so both runs draw the same noise.
            engine_panic();
            // Rewinds the source so the gate rises at frame 256 in both runs. Without this the
            // second run would begin at a later frame with the gate already high, and the
            // envelopes would not line up.
            r.src->frame = 0;
            r.src->fn = held_note(256, k == 0 ? 0.0f : 2.5f);
            runs[k] = r.run(4096);
        }
        ASSERT_GT(rms(runs[0], 512, 4096), 0.05);
        for (size_t i = 0; i < runs[0].size(); ++i) ASSERT_EQ(runs[0][i], runs[1][i]) << wave << " at " << i;
    }
}

TEST(Synths2Pitch, VeryHighNotesClampOrDropOctaves) {
    // Ping and DX clamp at 0.49 sr; the JX drops octaves until both half
    // periods span three samples.
    {
        VoiceRig r(kPing, 1);
        r.param(4, 0.0f);
        r.param(5, 5000.0f);
        // Twelve octaves above 440 Hz is about 1.8 MHz, far past the limit, so the expected peak
        // is the clamp itself: 0.49 * 48000 = 23520 Hz.
        r.src->fn = held_note(256, 12.0f);
        const std::vector<float> y = r.run(1024 + 8192);
        EXPECT_NEAR(peak_frequency(slice(y, 1024, 8192), kSr, 50.0), 0.49 * kSr, 10.0);
    }
    {
        VoiceRig r(kDx, 1);
        set_params(r, kDxCarrier);
        r.src->fn = held_note(256, 12.0f);
        const std::vector<float> y = r.run(8192 + 1024);
        ASSERT_TRUE(all_finite(y));
        EXPECT_GT(rms(y, 1024, y.size()), 1e-3);
        auto* dx = static_cast<tovra::MdaDX10*>(r.voice);
        EXPECT_NEAR(dx->voices[0].dc, 0.98f, 1e-6f) << "carrier increment of 0.49 sr";
    }
    {
        VoiceRig r(kJx, 1);
        r.param(3, 0.0f);
        r.param(5, 0.0f);
        r.param(7, 0.5f);
        r.src->fn = held_note(256, 6.0f);  // 28 kHz asked
        const std::vector<float> y = r.run(8192 + 1024);
        ASSERT_TRUE(all_finite(y));
        auto* jx = static_cast<tovra::MdaJX10*>(r.voice);
        // The period counts samples per half cycle, hence the 2 in the frequency below. For 28160
        // Hz it would be 48000 / 56320 = 0.85; doubling gives 1.70 and then 3.41, the first value
        // of at least 3. The note therefore sounds two octaves lower, at 7040 Hz.
        const float p = jx->voices[0].period;
        EXPECT_GE(p, 3.0f);
        EXPECT_LT(p, 6.0f);
        const double hz = kSr / (2.0 * p);
        // The remainder by 1200 cents removes whole octaves: 7040 Hz against 28160 Hz is -2400
        // cents, which leaves 0. A pitch that was merely clamped would leave a fraction of an
        // octave.
        EXPECT_NEAR(std::remainder(cents(hz, 28160.0), 1200.0), 0.0, 0.5) << "whole octaves down";
        EXPECT_NEAR(peak_frequency(slice(y, 1024, 8192), kSr, 50.0), hz, 20.0);
    }
}

// -------------------------------------------------------------- envelopes

// Ping Synth square at the 1 Hz floor: for the first half cycle every sample
// after the first is the envelope level itself.
std::vector<float> ping_level(float decay_ms, float curve, const VoiceRig::Fn& fn) {
    // Callers pass a pitch of -30 octaves, which lands on the 1 Hz floor. Half a cycle is then
    // 24000 samples, as long as the whole run, so the square cannot flip after the note resets its
    // phase and the output can be read as the envelope.
    VoiceRig r(kPing, 1);
    r.param(4, 3.0f);
    r.param(5, decay_ms);
    r.param(6, curve);
    r.param(7, 1.0f);  // the wake's phase catch-up is undone at the note
    r.src->fn = fn;
    return r.run(24000);
}

TEST(Synths2Envelopes, PingIgnoresTheFallAndEndsAfterRiseAndDecay) {
    const long on = 4096;
    // The second gate lasts 10 frames, well inside the 240-frame rise. Exact equality with the
    // held note shows that the falling gate changes nothing, neither during the rise nor in the
    // decay.
    const std::vector<float> held = ping_level(200.0f, 0.0f, held_note(on, -30.0f));
    const std::vector<float> pulse = ping_level(200.0f, 0.0f, held_note(on, -30.0f, on + 10));
    EXPECT_EQ(held, pulse);
    // The last non-zero sample marks the end of the envelope, so this relies on the voice reaching
    // exactly 0 rather than fading towards it.
    const long end = last_above(held, 0.0);
    EXPECT_NEAR(static_cast<double>(end - on), 240.0 + 9600.0, 3.0) << "5 ms rise, 200 ms decay";
}

TEST(Synths2Envelopes, PingCurvesAndRetrigger) {
    const long on = 14400, rise = 240;  // the Decay and Curve smoothers have settled
    struct CurveCase {
        float curve;
        // Expected level at p, the fraction of the decay that has passed, from 0 to 1.
        double (*law)(double);
    };
    // The exponent is 1 + 4 * |curve|: 5 at either end, 3 at -0.5 and 1 at 0. The sign chooses the
    // shape: halfway through the decay, curve -1 is still at 1 - 0.5^5 = 0.97, while curve 1 is
    // already down to 0.03.
    const CurveCase cases[] = {
        {-1.0f, [](double p) { return 1.0 - std::pow(p, 5.0); }},
        {1.0f, [](double p) { return std::pow(1.0 - p, 5.0); }},
        {0.0f, [](double p) { return 1.0 - p; }},
        {-0.5f, [](double p) { return 1.0 - std::pow(p, 3.0); }},
    };
    for (const CurveCase& c : cases) {
        const std::vector<float> y = ping_level(100.0f, c.curve, held_note(on, -30.0f));
        // 100 ms of decay are 4800 samples, counted from the end of the rise. Sampling starts 100
        // samples in, past the corner where the rise turns into the decay.
        for (long k = 100; k < 4800; k += 400) {
            const double p = static_cast<double>(k) / 4800.0;
            EXPECT_NEAR(y[static_cast<size_t>(on + rise + k)], c.law(p), 2e-3) << c.curve << " at " << p;
        }
    }
    // A retrigger at half level rises from there over 5 ms, with no drop.
    const long again = on + rise + 2400;
    // The second gate opens 2400 samples into a linear decay of 4800, so the level at that moment
    // is 0.5. The first gate is long closed by then, which gives the retrigger a clean rising
    // edge.
    const std::vector<float> y = ping_level(100.0f, 0.0f, [=](int port, int, long f) {
        if (port == 0) return -30.0f;
        if (port == 1) return (in_window(f, on, on + 100) || in_window(f, again, -1)) ? 1.0f : 0.0f;
        return 1.0f;
    });
    const float before = y[static_cast<size_t>(again - 1)];
    EXPECT_NEAR(before, 0.5f, 2e-3f);
    // (the square's first sample after the phase reset is its edge, 0)
    for (long k = 1; k < rise; ++k) ASSERT_GE(y[static_cast<size_t>(again + k)] + 1e-6f, before) << k;
    // Halfway through the rise the level is midway between 0.5 and 1. A rise at the fixed slope of
    // a note from zero would already have reached 1 here, so this shows the rise takes its full 5
    // ms from any level.
    EXPECT_NEAR(y[static_cast<size_t>(again + rise / 2)], 0.75f, 5e-3f);
    // Ten samples past the rise the next decay has begun, but it has lost just 10 / 4800 = 0.002,
    // which is inside the tolerance.
    EXPECT_NEAR(y[static_cast<size_t>(again + rise + 10)], 1.0f, 5e-3f);
}

TEST(Synths2Envelopes, PingRetrigResetsThePhaseOnlyWhenOn) {
    const double dt = 440.0 / kSr;
    for (bool retrig : {false, true}) {
        VoiceRig r(kPing, 1);
        r.param(4, 0.0f);
        r.param(7, retrig ? 1.0f : 0.0f);
        r.src->fn = [](int port, int, long f) {
            if (port == 1) return (in_window(f, 1000, 1100) || in_window(f, 1337, 1400)) ? 1.0f : 0.0f;
            return port == 2 ? 1.0f : 0.0f;
        };
        // Stops at frame 1280, before the second gate at 1337, so the phase read next belongs to
        // the first note. The run after it ends at frame 2048.
        r.run(1280);
        auto* ping = static_cast<tovra::PingSynth*>(r.voice);
        const double before = ping->voices[0].phase;
        r.run(768);
        // With the reset, the phase has run for 2048 - 1337 = 711 frames since the note: 711 * 440
        // / 48000 = 6.52 cycles, a phase of 0.52. Without it, the phase goes on from the earlier
        // reading by all 768 frames.
        const double expected = retrig ? std::fmod(711.0 * dt, 1.0) : std::fmod(before + 768.0 * dt, 1.0);
        EXPECT_NEAR(ping->voices[0].phase, expected, 1e-3) << retrig;
    }
}

TEST(Synths2Envelopes, DxHoldsAboveDecay098AndRetriggersFromZero) {
    // The gate drops for the last 100 frames before `again`, because a retrigger needs a low gate
    // to rise from. The two note starts fall at different places within a 256-frame block, so the
    // exact replay also shows that block position has no influence.
    const long on = 2048, again = on + 24000;
    VoiceRig r(kDx, 1);
    r.param(11, 0.99f);
    r.src->fn = [=](int port, int, long f) {
        if (port == 1) return (in_window(f, on, again - 100) || in_window(f, again, -1)) ? 1.0f : 0.0f;
        return port == 2 ? 1.0f : 0.0f;
    };
    const std::vector<float> y = r.run(again + 12000);
    // Held: the level is the same one and two tenths of a second in.
    EXPECT_NEAR(rms(y, on + 9600, on + 14400) / rms(y, on + 19200, on + 24000 - 200), 1.0, 0.02);
    // The retrigger replays the first note from zero (no vibrato, so the LFO
    // does not enter), sample for sample.
    for (long k = 0; k < 4800; ++k) ASSERT_EQ(y[static_cast<size_t>(again + k)], y[static_cast<size_t>(on + k)]) << k;

    // At Decay 0.5 the same note fades while held.
    VoiceRig d(kDx, 1);
    d.param(11, 0.5f);
    d.src->fn = held_note(on, 0.0f);
    const std::vector<float> z = d.run(on + 24000);
    // Compares a window near the start of the note with one 0.4 s in. The gate stays high
    // throughout, so the loss comes from the decay and not from a release.
    EXPECT_LT(rms(z, on + 19200, on + 24000), 0.5 * rms(z, on + 2400, on + 7200));
}

TEST(Synths2Envelopes, JxReleaseZeroUsesTheFastCoefficient) {
    const long on = 2048, off = on + 9600;
    // Gives the frames from the gate's fall to the last non-zero sample. The 48000 frames rendered
    // after the fall leave room for long tails; a voice that never reached 0 would report close to
    // that number.
    auto end_after_release = [&](float env_rel) {
        VoiceRig r(kJx, 1);
        r.param(21, env_rel);
        r.src->fn = held_note(on, 0.0f, off);
        const std::vector<float> y = r.run(off + 48000);
        return last_above(y, 0.0) - off;
    };
    // 0.9 per sample from the sustain level 1 down to 0.001: 66 samples.
    EXPECT_NEAR(static_cast<double>(end_after_release(0.0f)), 66.0, 2.0);
    // A small non-zero setting gives the same 66 samples as zero, so the fast coefficient covers a
    // range at the bottom of the knob. At 0.2 the ordinary, far slower release applies.
    EXPECT_NEAR(static_cast<double>(end_after_release(0.005f)), 66.0, 2.0);
    EXPECT_GT(end_after_release(0.2f), 2000);
}

TEST(Synths2Envelopes, PlankRingsForTheDampedDecayAndReleaseChokes) {
    const long on = 1024;
    // Time for the string's fundamental band to fall 40 dB from its start.
    auto fall_time = [&](float damper, float decay, long off) {
        VoiceRig r(kPlank, 1);
        r.param(1, 3.0f);
        r.param(4, damper);
        r.param(8, decay);
        r.param(9, 20.0f);
        r.src->fn = held_note(on, -1.0f, off);
        const std::vector<float> y = r.run(on + 4 * 48000);
        // The reference is the level over 10 ms centred on on + 720, after the pluck itself. Later
        // windows have the same length and are also timed from their centres, so the window width
        // does not enter the result.
        const double ref = rms(y, on + 480, on + 960);
        for (long k = on + 960; k + 480 < static_cast<long>(y.size()); k += 120)
            if (rms(y, static_cast<size_t>(k), static_cast<size_t>(k + 480)) < ref * 0.01)
                return static_cast<double>(k + 240 - (on + 720)) / kSr;
        // Reached if the level never falls 40 dB within the four seconds. The negative value fails
        // each check that needs a positive time, so a string that rings forever cannot pass.
        return -1.0;
    };
    const double full = fall_time(1.0f, 1.5f, -1);
    // A 40 dB fall is two thirds of the 60 dB that Decay is defined by, so 1.5 s of Decay should
    // take 1.0 s here.
    EXPECT_NEAR(full, 1.5 * 2.0 / 3.0, 0.15) << "Damper 1: the whole Decay to -60 dB";
    const double half = fall_time(0.5f, 1.5f, -1);
    // At Damper 0.5 the factor is 0.1 + 0.9 * 0.354 = 0.418, which makes the decay 0.63 s and its
    // 40 dB fall 0.42 s. The checks below accept 0.25 to 0.44 s, since damping may shorten the
    // ring further but must not lengthen it.
    const double t_half = 1.5 * (0.1 + 0.9 * std::pow(0.5, 1.5));
    EXPECT_LT(half, t_half * 2.0 / 3.0 * 1.05) << "the damper adds loss, never ring";
    EXPECT_GT(half, t_half * 2.0 / 3.0 * 0.6);
    const double choked = fall_time(1.0f, 1.5f, on + 4800);
    EXPECT_GT(choked, 0.0);
    // The string still rings for the 100 ms before the gate falls. After that, two thirds of the
    // 20 ms release are 13 ms, and 10 ms more are allowed for the window, about 0.12 s in all.
    EXPECT_LT(choked, 0.1 + 0.02 * 2.0 / 3.0 + 0.01) << "a 20 ms release after 100 ms";
}

// ------------------------------------------------------------ noise streams

// Noise sources on, parameters settled with no gate, then a panic.
void noisy_setup(VoiceRig& r, int type) {
    if (type == kPing) r.param(4, 4.0f);
    if (type == kJx) r.param(4, 1.0f);
    // Settling comes before the panic on purpose: both the first run and its replay then start
    // from parameters at rest, and what the panic restores is the noise and voice state.
    r.run(9600);
    engine_panic();
}

// Plays three note starts (frames 0, 6000 and 12000) on two voices a quarter octave apart and
// returns voice 0's samples followed by voice 1's. Clearing the function afterwards keeps the
// captured notes from playing in a later render.
std::vector<float> noisy_run(VoiceRig& r) {
    r.src->fn = [](int port, int v, long f) {
        if (port == 0) return -1.0f + 0.25f * static_cast<float>(v);
        if (port == 1) return (f % 6000) < 3000 ? 1.0f : 0.0f;
        return 0.8f;
    };
    r.src->frame = 0;
    const auto y = r.run_voices(12288, 2);
    r.src->fn = nullptr;
    std::vector<float> both = y[0];
    both.insert(both.end(), y[1].begin(), y[1].end());
    return both;
}

TEST(Synths2Noise, PanicReplaysBitForBitAndInstancesDiffer) {
    for (int type : {kPing, kPlank, kJx}) {
        std::vector<float> first, again, other;
        {
            VoiceRig r(type, 2);
            noisy_setup(r, type);
            first = noisy_run(r);
            engine_panic();
            again = noisy_run(r);
        }
        {
            VoiceRig r(type, 2);
            noisy_setup(r, type);
            other = noisy_run(r);
        }
        ASSERT_TRUE(all_finite(first));
        ASSERT_GT(rms(first, 0, first.size()), 1e-3) << type;
        ASSERT_EQ(first.size(), again.size());
        for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], again[i]) << type << " sample " << i;
        size_t sounding = 0, differ = 0;
        for (size_t i = 0; i < first.size(); ++i) {
            // Silent samples are equal in any two instances, so they must not count as agreement.
            // Requiring nine tenths of the sounding samples to differ allows for a few chance
            // matches.
            sounding += first[i] != 0.0f;
            differ += first[i] != other[i];
        }
        if (type == kJx) {
            EXPECT_EQ(first, other) << "the JX restarts its fixed seed";
        } else {
            EXPECT_GE(differ, sounding * 9 / 10) << type << ": a second instance has its own streams";
        }
    }
}

TEST(Synths2Noise, PingStreamsFollowTheInstanceCounter) {
    std::unique_ptr<tovra::Module> a(tovra::create_tovra_node(kPing));
    std::unique_ptr<tovra::Module> b(tovra::create_tovra_node(kPing));
    // Read right after both nodes are made, the counter holds the number the second one took.
    // Creating another Ping Synth before this line would break the test.
    const uint64_t n = tovra::g_ping_instance_seq.load();
    const uint64_t expect = tovra::counter_instance_seed(n, tovra::PingSynth::kSeedSalt);
    EXPECT_EQ(static_cast<tovra::PingSynth*>(b.get())->instance_seed, expect);
    EXPECT_NE(static_cast<tovra::PingSynth*>(a.get())->instance_seed, expect);
    // Rebuilds the stream of voice 3 from the instance seed and the voice index, then compares the
    // raw generator state. This pins the whole seeding path without rendering a sample.
    tovra::Xoshiro128Plus g;
    tovra::seed_voice_stream(g, expect, 3);
    EXPECT_EQ(std::memcmp(g.s, static_cast<tovra::PingSynth*>(b.get())->voices[3].rng.s, sizeof g.s), 0);
}

TEST(Synths2Noise, PinkFallsAboutThreeDbPerOctave) {
    VoiceRig r(kPing, 1);
    r.param(4, 5.0f);
    r.param(5, 5000.0f);
    r.src->fn = held_note(0, 0.0f);
    const std::vector<float> y = r.run(65536 + 2048);
    const std::vector<double> p = tovra::test::power_spectrum(slice(y, 2048, 65536));
    // Mean power per bin rather than the sum. Pink noise has equal power in each octave, so plain
    // sums over 200 to 400 Hz and 3200 to 6400 Hz would come out equal and hide the slope.
    auto band = [&](double lo, double hi) {
        const double bin = kSr / 65536.0;
        double s = 0.0;
        for (size_t k = static_cast<size_t>(lo / bin); k < static_cast<size_t>(hi / bin); ++k) s += p[k];
        return s / ((hi - lo) / bin);
    };
    // The bands lie four octaves apart. Power that falls as 1/f differs by a factor of 16 between
    // them, 12 dB, or 3 dB per octave after dividing by 4.
    const double per_octave = 10.0 * std::log10(band(200.0, 400.0) / band(3200.0, 6400.0)) / 4.0;
    EXPECT_NEAR(per_octave, 3.0, 0.6);
}

// ----------------------------------------------------------------- Pi Mini

TEST(Synths2PiMini, ModeSwitchKeepsTheCombAndThePhases) {
    VoiceRig r(kPiMini, 1);
    r.param(7, 0.9f);
    r.src->fn = held_note(0, 0.0f);
    r.run(4096);
    auto* pi = static_cast<tovra::PiMini*>(r.voice);
    // A reference to the live voice, so later reads show its current state. The comb, the saw
    // phase and the write position are copied below before the mode changes, to have something to
    // compare with.
    const tovra::PiMini::Voice& s = pi->voices[0];
    const std::vector<float> comb(s.comb, s.comb + tovra::PiMini::kCombSize);
    const float saw = s.saw_phase;
    const int write = s.write;
    r.param(1, 1.0f);
    const std::vector<float> super = r.run(2048);
    EXPECT_GT(rms(super, 0, super.size()), 1e-3);
    EXPECT_EQ(std::vector<float>(s.comb, s.comb + tovra::PiMini::kCombSize), comb);
    EXPECT_EQ(s.saw_phase, saw);
    EXPECT_EQ(s.write, write);
    const float cluster0 = s.cluster[0];
    EXPECT_NE(cluster0, 0.0f) << "the cluster ran";
    r.param(1, 0.0f);
    r.run(1024);
    EXPECT_EQ(s.cluster[0], cluster0) << "the cluster stands while Feed plays";
    EXPECT_NE(s.write, write);
}

// The ladder's rational tanh against the library tanh: the same voice within
// 1e-5 of its peak (found: below 6e-7), over both modes, resonance up to
// self-oscillation, drive, cutoff extremes and filter-envelope sweeps, with
// notes starting and ending.
TEST(Synths2PiMini, RationalTanhLadderFollowsTheLibraryTanh) {
    struct Case {
        float mode, cutoff, res, drive, env;
    };
    const Case cases[] = {{0, 800, 0.0f, 1.0f, 0.5f},  {0, 800, 0.6f, 3.0f, 0.5f}, {0, 20, 1.0f, 8.0f, 1.0f},
                          {1, 2000, 1.0f, 1.0f, -1.0f}, {1, 20000, 0.3f, 20.0f, 0.0f}, {1, 300, 0.95f, 5.0f, 0.8f}};
    for (const Case& c : cases) {
        // Runs the module without a render graph: it sets the polyphony, allocates ports, fills
        // the inputs and calls process itself. Both calls make the same inputs, and the tanh
        // choice is the one difference between them.
        auto play = [&](bool library) {
            tovra::current_polyphony.store(4);
            std::unique_ptr<tovra::Module> m(tovra::create_tovra_node(kPiMini));
            m->allocate_ports(16, 16);
            auto* pi = static_cast<tovra::PiMini*>(m.get());
            pi->use_library_tanh(library);
            const Params ps = {{1, c.mode}, {14, c.cutoff}, {15, c.res}, {18, c.drive}, {16, c.env}, {7, 0.5f}};
            for (const auto& [i, v] : ps) m->set_param(i, v);
            std::vector<float> y;
            for (int b = 0; b < 160; ++b) {
                for (int v = 0; v < 4; ++v) {
                    // No engine runs here to wake voices on a gate, so each voice is marked awake
                    // by hand before every block.
                    awake_of(*m)[v] = true;
                    for (int i = 0; i < 256; ++i) {
                        // Shifts each voice's gate by 3000 frames, so at most times the voices are
                        // in different stages of their envelopes. In 40960 frames with a period of
                        // 12000, every voice starts and ends several notes.
                        const int t = b * 256 + i + 3000 * v;
                        m->in(0, v)[i] = -2.0f + 0.7f * v;
                        m->in(1, v)[i] = (t % 12000) < 8000 ? 1.0f : 0.0f;
                        m->in(2, v)[i] = 0.9f;
                    }
                }
                m->process(256, kSr);
                for (int v = 0; v < 4; ++v) y.insert(y.end(), m->out(0, v), m->out(0, v) + 256);
            }
            tovra::current_polyphony.store(8);
            return y;
        };
        const std::vector<float> lib = play(true), fit = play(false);
        double peak = 0.0, diff = 0.0;
        for (size_t i = 0; i < lib.size(); ++i) {
            peak = std::max(peak, std::fabs(static_cast<double>(lib[i])));
            diff = std::max(diff, std::fabs(static_cast<double>(lib[i]) - fit[i]));
        }
        EXPECT_GT(peak, 1e-3) << "the case sounds: mode " << c.mode << " cutoff " << c.cutoff;
        // The limit scales with the loudest sample of the case, because drive and resonance change
        // the level a great deal and a fixed limit would be too strict for some cases and too
        // loose for others.
        EXPECT_LE(diff, 1e-5 * peak) << "mode " << c.mode << " cutoff " << c.cutoff << " res " << c.res << " drive "
                                     << c.drive << ": " << diff << " of " << peak;
    }
}

// Eight voices a vector with the chunk's shared values worked out ahead (the
// default) against every voice frame by frame: the same samples bit for bit.
// Feed and Super at 1 to 16 voices (a last group padded), blocks of 1, 37, 64
// and 256 frames, the pitch gliding every sample, notes at each voice's own
// pace and velocity, and every smoothed parameter moving now and then,
// Power switched off and on again included.
TEST(Synths2PiMini, VoiceLanesMatchVoicesFrameByFrame) {
    struct Case {
        int mode, voices, block;
    };
    std::vector<Case> cases;
    const int blocks[] = {1, 37, 64, 256};
    // Thirty-two cases. Stepping the block length with the voice count gives each mode all four
    // lengths, and adding the mode shifts the pairing, so one voice makes blocks of 37 in Feed and
    // of 64 in Super.
    for (int mode = 0; mode < 2; ++mode)
        for (int voices = 1; voices <= 16; ++voices) cases.push_back({mode, voices, blocks[(voices + mode) % 4]});
    // Parameter, two values it moves between, how often (blocks) it moves.
    struct Move {
        int index;
        float a, b;
        // The first move comes in block every - 1 and goes to b, the next one goes to a, and so
        // on. At 256 frames a block there are 24 blocks in a run, so even the slowest entry (15)
        // moves once.
        int every;
    };
    const Move moves[] = {{4, -40.0f, 60.0f, 5},  {5, 0.5f, 3.0f, 7},     {6, 0.1f, 0.9f, 3},   {7, -0.9f, 0.8f, 11},
                          {8, 0.0f, 1.0f, 4},     {9, 3.0f, 200.0f, 13},  {10, 20.0f, 900.0f, 9}, {11, 0.2f, 0.8f, 6},
                          {12, 5.0f, 400.0f, 10}, {13, 0.0f, 1.0f, 8},    {14, 150.0f, 9000.0f, 3}, {15, 0.0f, 0.97f, 7},
                          {16, -1.0f, 1.0f, 5},   {17, -1.0f, 1.0f, 12},  {18, 1.0f, 6.0f, 9},  {19, 3.0f, 80.0f, 14},
                          {20, 30.0f, 700.0f, 6}, {21, 0.0f, 1.0f, 15},   {22, 4.0f, 300.0f, 8}, {23, 0.0f, 1.0f, 10},
                          {24, 0.0f, 1.0f, 4},    {25, 0.3f, 1.8f, 11}};
    for (const Case& c : cases) {
        tovra::current_polyphony.store(c.voices);
        // Builds a module that differs from its twin in the scalar switch alone. Each keeps its
        // own smoothers and voices, so both must get every parameter change in the same block to
        // stay comparable.
        auto make = [&](bool alone) {
            std::unique_ptr<tovra::Module> m(tovra::create_tovra_node(kPiMini));
            m->allocate_ports(16, 16);
            static_cast<tovra::PiMini*>(m.get())->use_scalar_voices(alone);
            m->set_param(1, static_cast<float>(c.mode));
            for (int v = 0; v < c.voices; ++v) awake_of(*m)[v] = true;
            return m;
        };
        auto alone = make(true), lanes = make(false);
        const int total = 6000;
        std::vector<float> a, b;
        for (int t = 0, blk = 0; t < total; t += c.block, ++blk) {
            // The last block is cut to what is left: blocks of 37 leave 6 frames at the end. This
            // adds one more length that fills no whole vector.
            const int n = std::min(c.block, total - t);
            // Power off from frame 500: the smoothed value falls below the
            // floor about 5000 frames later, and Power returns at 5600.
            for (tovra::Module* m : {alone.get(), lanes.get()}) m->set_param(0, t >= 500 && t < 5600 ? 0.0f : 1.0f);
            for (const Move& mv : moves)
                if (blk % mv.every == mv.every - 1) {
                    const float value = (blk / mv.every) % 2 ? mv.a : mv.b;
                    alone->set_param(mv.index, value);
                    lanes->set_param(mv.index, value);
                }
            for (tovra::Module* m : {alone.get(), lanes.get()})
                for (int v = 0; v < c.voices; ++v)
                    for (int i = 0; i < n; ++i) {
                        const int k = t + i;
                        m->in(0, v)[i] = -1.5f + 0.2f * v + 0.05f * std::sin(0.001f * k + v);
                        // Voice v has its gate high for 500 + 30v of every 900 + 70v frames: 500
                        // of 900 for voice 0, 950 of 1950 for voice 15. Notes therefore start and
                        // stop at different frames within one vector.
                        m->in(1, v)[i] = ((k + 131 * v) % (900 + 70 * v)) < 500 + 30 * v ? 1.0f : 0.0f;
                        // The velocity steps through 0, 0.1 and on up to 1.0, changing every 700
                        // frames whether or not a note is held. Voice 0 begins at velocity 0, so
                        // that edge is covered too.
                        m->in(2, v)[i] = 0.1f * static_cast<float>((k / 700 + v) % 11);
                    }
            alone->process(n, kSr);
            lanes->process(n, kSr);
            for (int v = 0; v < c.voices; ++v) {
                a.insert(a.end(), alone->out(0, v), alone->out(0, v) + n);
                b.insert(b.end(), lanes->out(0, v), lanes->out(0, v) + n);
            }
        }
        size_t loud = 0, first = a.size();
        for (size_t i = 0; i < a.size(); ++i) {
            loud += std::fabs(a[i]) > 1e-4f;
            // Compares bytes, not values: this tells 0 from -0 and would accept two identical
            // NaNs. `first` stays at a.size() while no difference is found, which is what the
            // check below expects.
            if (first == a.size() && std::memcmp(&a[i], &b[i], sizeof(float)) != 0) first = i;
        }
        EXPECT_GT(loud, a.size() / 10) << "mode " << c.mode << ", " << c.voices << " voices: the case sounds";
        EXPECT_EQ(first, a.size()) << "mode " << c.mode << ", " << c.voices << " voices, blocks of " << c.block
                                   << ": first difference at sample " << first;
    }
    // The polyphony is global and outlives this test, so it is put back for the tests after it.
    tovra::current_polyphony.store(8);
}

TEST(Synths2PiMini, SuperAtMixZeroIsOneSaw) {
    auto run = [](float mode, float mix, float detune, float fb) {
        VoiceRig r(kPiMini, 1);
        r.param(1, mode);
        r.param(6, mix);
        r.param(8, detune);
        r.param(7, fb);
        r.src->fn = held_note(9600, -0.5f);
        return slice(r.run(9600 + 8192), 9600, 8192);
    };
    const std::vector<float> one = run(1.0f, 0.0f, 1.0f, 0.5f);
    ASSERT_GT(rms(one, 1024, 8192), 1e-3);
    EXPECT_EQ(one, run(1.0f, 0.0f, 0.0f, 0.5f)) << "Detune moves only the side saws";
    EXPECT_EQ(one, run(0.0f, 0.0f, 0.0f, 0.0f)) << "the Feed saw without feedback";
    // The counterpart to the equalities above: with Mix raised the output must change, which shows
    // that the side saws do exist and were held out by Mix 0.
    EXPECT_NE(one, run(1.0f, 0.5f, 1.0f, 0.5f));
}

TEST(Synths2PiMini, UnpatchedVelOpensBothDepthsFully) {
    auto run = [](bool patch, float vel) {
        VoiceRig r(kPiMini, 1, patch);
        r.param(13, 1.0f);
        r.param(23, 1.0f);
        r.param(16, 1.0f);
        r.param(14, 200.0f);
        r.src->fn = held_note(9600, -1.0f, -1, vel);
        return slice(r.run(9600 + 8192), 9600, 8192);
    };
    const std::vector<float> full = run(true, 1.0f);
    // The source still offers velocity 0.3, but with the input unpatched it must have no effect,
    // and the result equals a patched velocity of 1 exactly.
    EXPECT_EQ(run(false, 0.3f), full);
    const std::vector<float> soft = run(true, 0.5f);
    // -18 dB is a factor of about 0.126, and the darker filter takes away more, so a limit of 0.2
    // leaves some room.
    EXPECT_LT(rms(soft, 1024, 8192), 0.2 * rms(full, 1024, 8192)) << "-18 dB and a closed filter";
}

TEST(Synths2PiMini, FiltResOneIsAcceptedAndStaysFinite) {
    VoiceRig r(kPiMini, 1);
    r.param(15, 1.0f);
    r.param(18, 10.0f);
    r.param(14, 20000.0f);
    r.src->fn = held_note(256, 0.0f);
    auto* pi = static_cast<tovra::PiMini*>(r.voice);
    // Reads the smoother's target, which a parameter change sets at once, so the clamp can be
    // checked before anything is rendered. Setting 1.5 must leave the target at 1.
    EXPECT_EQ(pi->sm[tovra::PiMini::kRes].get_target(), 1.0f);
    r.param(15, 1.5f);
    EXPECT_EQ(pi->sm[tovra::PiMini::kRes].get_target(), 1.0f);
    const std::vector<float> y = r.run(24000);
    EXPECT_TRUE(all_finite(y));
    EXPECT_GT(rms(y, 4096, y.size()), 1e-3);
}

TEST(Synths2PiMini, FeedCombResonatesAtHarmoTimesPitch) {
    // A comb tuned to three times a low saw with strong feedback lifts the
    // third harmonic above the fundamental.
    VoiceRig r(kPiMini, 1);
    r.param(5, 3.0f);
    r.param(7, 0.95f);
    r.param(14, 20000.0f);
    r.param(24, 0.0f);
    r.src->fn = held_note(0, -2.0f);
    const std::vector<float> y = r.run(16384 + 4096);
    // The saw plays two octaves below 440 Hz, at 110 Hz, and a comb at three times that favours
    // 330 Hz. A plain saw would have its strongest peak at 110 Hz.
    EXPECT_NEAR(peak_frequency(slice(y, 4096, 16384), kSr, 50.0), 330.0, 3.0);
}

TEST(Synths2PiMini, FiltEnvOpensOrClosesTheCutoff) {
    // Share of the energy above 800 Hz (an octave over the 400 Hz Filt
    // Cut) over the filter envelope's sustain (level 0.5: +-3 octaves).
    auto bright = [](float env) {
        VoiceRig r(kPiMini, 1);
        r.param(16, env);
        r.param(14, 400.0f);
        r.param(24, 0.0f);
        r.src->fn = held_note(9600, -2.0f);
        const std::vector<float> y = r.run(9600 + 4096 + 8192);
        const std::vector<double> p = tovra::test::power_spectrum(slice(y, 9600 + 4096, 8192));
        double hi = 0.0, all = 0.0;
        for (size_t k = 1; k < p.size(); ++k) {
            all += p[k];
            if (static_cast<double>(k) * kSr / 8192.0 > 800.0) hi += p[k];
        }
        return hi / all;
    };
    // Three octaves from 400 Hz put the cutoff at 3200 Hz for +1 and at 50 Hz for -1. The second
    // lies below the 110 Hz fundamental, so very little is left above 800 Hz.
    const double up = bright(1.0f), flat = bright(0.0f), down = bright(-1.0f);
    EXPECT_GT(up, 10.0 * flat);
    EXPECT_LT(down, 0.1 * flat);
}

// ----------------------------------------------------------------- sleeping

struct SleepCase {
    const char* name;
    int type;
    Params params;
};

// Gate on for 0.1 s, then off: the voice stays awake while it still sounds
// and sleeps within a few blocks once it reports no activity.
TEST(Synths2Sleep, VoicesSleepOnlyAfterTheyFallSilent) {
    const std::vector<SleepCase> cases = {
        {"Pi Mini", kPiMini, {{12, 300.0f}}},
        {"MDA DX FM", kDx, {{12, 0.5f}}},
        {"MDA JX SN", kJx, {{21, 0.5f}}},
        {"Ping Synth", kPing, {{5, 400.0f}}},
        {"Plank Bass", kPlank, {{1, 3.0f}, {8, 3.0f}, {9, 300.0f}}},
    };
    for (const SleepCase& c : cases) {
        VoiceRig r(c.type, 1);
        set_params(r, c.params);
        r.src->fn = held_note(1024, -1.0f, 1024 + 4800);
        // Renders block by block through the harness, not with run, so the awake state can be read
        // after each block. This is block 0; the gate rises at frame 1024, the start of block 4.
        r.h.render(256);
        EXPECT_FALSE(r.voice->awake(0)) << c.name << ": no gate yet";
        int asleep_at = -1, silent_since = -1;
        for (int b = 1; b < 800 && asleep_at < 0; ++b) {
            r.h.render(256);
            if (b <= 4) continue;  // the gate arrives in block 4
            if (!r.voice->awake(0)) {
                asleep_at = b;
                break;
            }
            const float* o = r.voice->out(0, 0);
            // Sounding: above -60 dB.
            bool any = false;
            for (int i = 0; i < 256; ++i) any = any || std::fabs(o[i]) > 1e-3f;
            // Any louder block clears the mark, so silent_since ends up at the start of the last
            // unbroken quiet stretch and not at a brief dip in the sound.
            if (any) silent_since = -1;
            else if (silent_since < 0) silent_since = b;
            if (b * 256 < 4800 + 1024) EXPECT_TRUE(r.voice->is_voice_internally_active(0)) << c.name << " held";
        }
        ASSERT_GT(asleep_at, 0) << c.name << " never sleeps";
        // The gate falls at frame 5824, so the voice must stay awake for at least another 2400
        // frames, 50 ms, of release.
        EXPECT_GT(asleep_at * 256, 4800 + 1024 + 2400) << c.name << ": its release sounded";
        // If the mark was never set, or was cleared by the last block heard, the voice went to
        // sleep while still above -60 dB.
        ASSERT_GT(silent_since, 0) << c.name << " slept while sounding";
        // Forty blocks are 10240 frames, about 0.2 s, for the tail to fade from -60 dB to the
        // level at which the voice reports no activity.
        EXPECT_LE(asleep_at - silent_since, 40) << c.name;
        EXPECT_FALSE(r.voice->is_voice_internally_active(0)) << c.name;
    }
}

// ------------------------------------------------------------ robustness

TEST(Synths2Robustness, NonFiniteInputsAndParametersStayFinite) {
    for (int type : {kPiMini, kDx, kJx, kPing, kPlank}) {
        VoiceRig r(type, 4);
        // Each parameter index from 0 to 25 gets NaN and then infinity before the first render, so
        // the smoothers meet bad targets from the start.
        for (int p = 0; p < 26; ++p) r.param(p, NAN);
        for (int p = 0; p < 26; ++p) r.param(p, INFINITY);
        r.src->fn = [](int port, int v, long f) {
            // The offset gives the voices different bad values in the same frame. The gate stays
            // finite and toggles every 700 frames, so notes keep starting on these inputs.
            const long k = f + 97 * v;
            if (port == 1) return (k / 700) % 2 == 0 ? 1.0f : 0.0f;
            switch (k % 5) {
                case 0: return NAN;
                case 1: return INFINITY;
                case 2: return -INFINITY;
                case 3: return port == 0 ? 40.0f : 1e30f;
                default: return port == 0 ? -40.0f : -1e30f;
            }
        };
        const auto y = r.run_voices(48000, 4);
        for (int v = 0; v < 4; ++v) EXPECT_TRUE(all_finite(y[v])) << type << " voice " << v;
    }
}

// ------------------------------------------------------------ more details

TEST(Synths2Details, MidiParseCoreDrivesTheVoicesAtTheirPitch) {
    for (int type : {kDx, kJx, kPlank, kPing}) {
        tovra::test::RenderHarness h;
        engine_set_max_polyphony(2);
        h.add(1, 14);   // Virtual Keyboard
        h.add(2, 319);  // MIDI Parse Core
        h.add(3, type);
        h.add(4, 3);
        h.wire(1, 0, 2, 0);
        h.wire(2, tovra::MidiParseCore::kVOct, 3, 0);
        h.wire(2, tovra::MidiParseCore::kGate, 3, 1);
        h.wire(2, tovra::MidiParseCore::kVelocity, 3, 2);
        h.wire(3, 0, 4, 0);
        if (type == kDx)
            for (const auto& [i, v] : kDxCarrier) h.param(3, i, v);
        if (type == kJx) {
            h.param(3, 3, 0.0f);
            h.param(3, 7, 0.5f);
        }
        if (type == kPlank)
            for (const auto& [i, v] : kPlankRinging) h.param(3, i, v);
        if (type == kPing) h.param(3, 5, 5000.0f);
        h.publish();
        h.render(256);
        // MIDI note 81 is twelve semitones above 69 (440 Hz), hence 880 Hz below. The note is sent
        // after one rendered block, when the published graph is already running.
        engine_send_raw_midi(1, 0x90, 81, 127);
        // Forty blocks of 256 are 10240 samples, exactly the 2048 skipped plus the 8192 analysed.
        // Fewer blocks would make slice read past the end.
        const std::vector<float> y = h.render_channel(40, 256, 0);
        const std::vector<float> w = slice(y, 2048, 8192);
        ASSERT_GT(rms(w, 0, w.size()), 1e-4) << type;
        EXPECT_NEAR(cents(peak_near(w, kSr, 880.0), 880.0), 0.0, 10.0) << type;
        engine_send_raw_midi(1, 0x80, 81, 0);
    }
}

TEST(Synths2Details, DxBendFollowsTheHeldPitch) {
    VoiceRig r(kDx, 1);
    set_params(r, kDxCarrier);
    r.src->fn = [](int port, int, long f) {
        // The pitch jumps at frames 12288 and 24576 while the gate stays high, so the voice has to
        // follow without a new note. Both analysis windows below keep clear of the jumps.
        if (port == 0) return f < 12288 ? 0.0f : (f < 24576 ? 1.0f : 9.5f);
        return 1.0f;
    };
    const std::vector<float> y = r.run(36864);
    EXPECT_NEAR(cents(peak_near(slice(y, 2048, 8192), kSr, 440.0), 440.0), 0.0, 2.0);
    EXPECT_NEAR(cents(peak_near(slice(y, 14336, 8192), kSr, 880.0), 880.0), 0.0, 2.0) << "an octave up";
    // Beyond 8 octaves the bend stops at 8.
    auto* dx = static_cast<tovra::MdaDX10*>(r.voice);
    EXPECT_TRUE(all_finite(y));
    EXPECT_LE(dx->voices[0].omega_applied, 2.98f);
}

TEST(Synths2Details, DxRatioSteps) {
    struct R {
        float ratio, fine;
        float expected;
    };
    // The result is a whole number from the first knob plus a fraction from the second. From 0.5
    // up the fraction moves in steps: 0.5 and 0.56 both give 0.25, and 0.57 gives 1/3. With the
    // first knob at 0 the fraction stands alone, as in 0.5 for 0.7.
    const R cases[] = {{0.842f, 0.0f, 28.0f},        {0.5f, 0.5f, 10.25f},  {0.5f, 0.56f, 10.25f},
                       {0.5f, 0.57f, 10.0f + 1.0f / 3.0f}, {0.0f, 0.7f, 0.5f}, {0.0f, 0.8f, 2.0f / 3.0f},
                       {0.0f, 0.9f, 0.75f},          {1.0f, 1.0f, 40.75f},  {0.0f, 0.4f, 0.032f}};
    for (const R& c : cases)
        EXPECT_NEAR(tovra::MdaDX10::frequency_ratio(c.ratio, c.fine), c.expected, 1e-5f) << c.ratio << " " << c.fine;
    // Through the sound: Mod Thru alone at a ratio of 2 puts the raw
    // modulator at f (it runs at R f / 2) beside the carrier.
    VoiceRig r(kDx, 1);
    // Solves 40.1 * x^2 = 2 for the knob position. The added 1e-4 gives 2.002, so rounding cannot
    // drop the whole number to 1.
    r.param(3, std::sqrt(2.0f / 40.1f) + 1e-4f);
    r.param(4, 0.0f);
    r.param(7, 1.0f);
    set_params(r, kDxCarrier);
    r.src->fn = held_note(0, -1.0f);
    const std::vector<float> y = r.run(16384);
    EXPECT_NEAR(cents(peak_near(slice(y, 4096, 8192), kSr, 220.0), 220.0), 0.0, 3.0);
}

TEST(Synths2Details, PowerOffSilencesAndFreezes) {
    for (int type : {kPiMini, kDx, kJx, kPing, kPlank}) {
        VoiceRig r(type, 2);
        // The note starts once at frame 0 and must still sound after the silent stretch, more than
        // 12000 frames later. The plucked and decaying voices therefore get long decays.
        if (type == kPlank) r.param(8, 8.0f);
        if (type == kPing) r.param(5, 5000.0f);
        r.src->fn = held_note(0, 0.0f);
        r.run(4096, 1);
        r.param(0, 0.0f);
        const auto during = r.run_voices(8192, 2);
        // Once the 15 ms smoothing has fallen below 0.001 (104 ms) every sample is 0.
        EXPECT_GT(peak_abs(during[0], 0, 256), 1e-3) << type;
        // Falling from 1 to 0.001 takes 6.9 time constants of 720 samples, 4974 in all, so frame
        // 5120 is safely past the floor. The check on the first 256 samples shows that the level
        // glides down and is not cut.
        EXPECT_EQ(peak_abs(during[0], 5120), 0.0) << type;
        EXPECT_EQ(peak_abs(during[1], 5120), 0.0) << type;
        r.param(0, 1.0f);
        const std::vector<float> after = r.run(4096);
        EXPECT_GT(rms(after, 1024, 4096), 1e-4) << type << ": the held note sounds again";
    }
}

TEST(Synths2Details, JxPulseWidthModeLocksOscillatorTwo) {
    // The retrigger falls on the last frame of a block, so the state seen
    // after the block is one sample past the note-on.
    const long again = 12287;  // 48 blocks of 256, the last frame
    const VoiceRig::Fn notes = [=](int port, int, long f) {
        if (port == 1) return (in_window(f, 9600, 12000) || in_window(f, again, -1)) ? 1.0f : 0.0f;
        return port == 2 ? 1.0f : 0.0f;
    };
    {
        VoiceRig r(kJx, 1);
        r.param(7, 0.2f);
        r.src->fn = notes;
        r.run(again + 1);
        auto* jx = static_cast<tovra::MdaJX10*>(r.voice);
        const tovra::MdaJX10::Voice& s = jx->voices[0];
        EXPECT_LE(s.osc[1].step, 0.0f);
        EXPECT_FLOAT_EQ(std::fabs(s.osc[1].step), std::fabs(s.osc[0].step));
        // The position is one step from the limit because exactly one sample has passed since the
        // note. The step is negative here, so the oscillator has started to move down from its
        // limit.
        EXPECT_FLOAT_EQ(s.osc[1].pos, s.osc[1].limit + s.osc[1].step) << "started at its limit";
        EXPECT_GE(s.osc[1].limit, 3.14159f * s.period) << "half a cycle beyond oscillator 1";
        EXPECT_EQ(s.osc[1].s0, 0.0f);
        const std::vector<float> y = r.run(8192);
        EXPECT_TRUE(all_finite(y));
        EXPECT_GT(rms(y, 0, y.size()), 1e-3);
    }

    // Vibrato mode leaves oscillator 2 running on at the retrigger.
    VoiceRig v(kJx, 1);
    v.param(7, 0.8f);
    v.src->fn = notes;
    v.run(again + 1);
    // The same state variable is 0 after the locked restart above, so a non-zero value shows that
    // this oscillator was not restarted.
    EXPECT_NE(static_cast<tovra::MdaJX10*>(v.voice)->voices[0].osc[1].s0, 0.0f);
}

TEST(Synths2Details, JxVelocityOpensTheFilterUnlessBelowMinus90) {
    auto bright = [](float vcf_vel, float vel) {
        VoiceRig r(kJx, 1);
        r.param(13, vcf_vel);
        r.param(9, 0.3f);
        r.param(7, 0.5f);
        r.src->fn = held_note(9600, -1.0f, -1, vel);
        const std::vector<float> y = r.run(9600 + 8192);
        const std::vector<double> p = tovra::test::power_spectrum(slice(y, 9600, 8192));
        // Energy above 2 kHz against the total.
        double hi = 0.0, all = 0.0;
        for (size_t k = 1; k < p.size(); ++k) {
            all += p[k];
            if (k * kSr / 8192.0 > 2000.0) hi += p[k];
        }
        // A share of the total energy, so a velocity that merely makes the note louder cancels out
        // and what remains is the change in tone.
        return hi / all;
    };
    EXPECT_GT(bright(100.0f, 1.0f), 4.0 * bright(100.0f, 0.2f));
    EXPECT_NEAR(bright(-95.0f, 1.0f) / bright(-95.0f, 0.2f), 1.0, 0.05) << "ignores velocity";
}

TEST(Synths2Details, PlankPickupAtHalfCombsOutEvenHarmonics) {
    auto harmonics = [](float pickup) {
        VoiceRig r(kPlank, 1);
        set_params(r, kPlankRinging);
        r.param(7, pickup);
        r.src->fn = held_note(9600, -2.0f);  // 110 Hz
        const std::vector<float> y = r.run(9600 + 2048 + 16384);
        const std::vector<double> p = tovra::test::power_spectrum(slice(y, 9600 + 2048, 16384));
        auto at = [&](double hz) {
            const double bin = kSr / 16384.0;
            const size_t c = static_cast<size_t>(hz / bin + 0.5);
            double m = 0.0;
            // Takes the strongest of seven bins, about 9 Hz to either side, because 110 Hz and its
            // harmonics do not fall on bin centres.
            for (size_t k = c - 3; k <= c + 3; ++k) m = std::max(m, p[k]);
            return m;
        };
        // Level of the second harmonic in dB against the stronger of the first and third. The
        // second harmonic has a node at the middle of the string, so a pickup there hardly sees
        // it, while the odd ones are at their largest.
        return 10.0 * std::log10(at(220.0) / std::max(at(110.0), at(330.0)));
    };
    EXPECT_LT(harmonics(0.5f), harmonics(0.35f) - 20.0);
    EXPECT_LT(harmonics(0.5f), -25.0);
}

TEST(Synths2Details, PlankLowestNoteIsRaisedToTheLine) {
    VoiceRig r(kPlank, 1);
    set_params(r, kPlankRinging);
    // Must come after set_params, which sets the same parameter to 3; in the other order the note
    // would be three steps higher.
    r.param(1, 0.0f);
    r.src->fn = held_note(256, -6.0f);
    r.run(1024);
    auto* pb = static_cast<tovra::PlankBass*>(r.voice);
    // 8190 samples at 48000 Hz is 5.86 Hz. The note asked for is lower and would need a longer
    // delay, so its period is held at this value.
    EXPECT_NEAR(pb->voices[0].period, 8190.0f, 0.05f);
    EXPECT_LE(pb->voices[0].loop_len, 8189);
    const std::vector<float> y = r.run(48000);
    EXPECT_TRUE(all_finite(y));
    EXPECT_GT(rms(y, 0, y.size()), 1e-4);
}

TEST(Synths2Details, SampleRateChangeKeepsPitch) {
    for (float sr : {44100.0f, 96000.0f}) {
        for (int type : {kDx, kPing, kPlank}) {
            VoiceRig r(type, 1, true, sr);
            if (type == kDx) set_params(r, kDxCarrier);
            if (type == kPlank) set_params(r, kPlankRinging);
            if (type == kPing) r.param(5, 5000.0f);
            r.src->fn = held_note(256, 0.0f);
            const std::vector<float> y = r.run(4096 + 16384);
            // The peak search gets the rig's own rate. Using 48000 for a 44100 Hz run would read
            // the pitch about 147 cents off, far outside the tolerance.
            EXPECT_NEAR(cents(peak_near(slice(y, 4096, 16384), sr, 440.0), 440.0), 0.0, 10.0) << type << " " << sr;
        }
    }
}

}  // namespace
