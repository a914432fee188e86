/*
 * Plays scripted gates, pitches and velocities into five drum modules and checks the rendered
 * samples. A test sets the source's function of port, voice and frame, renders mostly gate-free
 * frames so that the parameters settle, then measures level, length, period or spectrum after the
 * hit. Many checks compare two runs sample for sample, which works because equal scripts and
 * parameters give equal output. The speech module gets a rig of its own, because its voices sound
 * for as long as a module further down the chain reports them active.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "drums_test_rig.h"
#include "modules/drums/drum_conventions.h"
#include "modules/drums/daisy_drum.h"
#include "modules/drums/hello_perc.h"
#include "modules/drums/speak_machine.h"
#include "node_factory.h"
#include "tovra_api.h"

namespace {

using tovra::test::all_finite;
using tovra::test::DrumRig;
using tovra::test::last_above;
using tovra::test::peak_abs;
using tovra::test::rms;

// Module type numbers: the rigs build the drum under test from them, and the soak test also looks
// them up in the factory.
constexpr int kKick = 382;
constexpr int kPerc = 383;
constexpr int kDaisy = 384;
constexpr int kClap = 385;
constexpr int kSpeak = 396;
constexpr long kSettle = 24576;  // 0.5 s of no gates: the smoothers reach their targets

// Gate high on [from, to) for one voice (to < 0: stays high).
bool in_window(long f, long from, long to) { return f >= from && (to < 0 || f < to); }

// Between 0 and 1 the curve is a straight line in dB, from -36 just above 0 up to 0 at 1. Exactly
// 0, values outside the range and NaN all give full level, so the gain jumps by 36 dB at 0.
TEST(DrumConventions, VelocityCurveIsConstantDbInsideAndFullOutside) {
    EXPECT_FLOAT_EQ(tovra::velocity_curve_gain(1.0f), 1.0f);
    EXPECT_FLOAT_EQ(tovra::velocity_curve_gain(0.0f), 1.0f);
    EXPECT_FLOAT_EQ(tovra::velocity_curve_gain(-0.5f), 1.0f);
    EXPECT_FLOAT_EQ(tovra::velocity_curve_gain(1.5f), 1.0f);
    EXPECT_FLOAT_EQ(tovra::velocity_curve_gain(NAN), 1.0f);
    EXPECT_NEAR(20.0 * std::log10(tovra::velocity_curve_gain(0.5f)), -18.0, 1e-3);
    EXPECT_NEAR(20.0 * std::log10(tovra::velocity_curve_gain(1e-6f)), -36.0, 1e-2);
    // Equal velocity steps are equal dB steps.
    const double a = 20.0 * std::log10(tovra::velocity_curve_gain(0.2f) / tovra::velocity_curve_gain(0.3f));
    // A step of 0.1 in velocity is 3.6 dB wherever it is taken.
    const double b = 20.0 * std::log10(tovra::velocity_curve_gain(0.7f) / tovra::velocity_curve_gain(0.8f));
    EXPECT_NEAR(a, b, 1e-3);
}

// ---------------------------------------------------------------- Cyan Kick

// A kick with a 50 ms amplitude decay; gate of voice 0 high on [on, off).
std::vector<float> kick_run(long on, long off, long frames, float vel = 1.0f, bool patch_vel = true,
                            float vel_sens = 0.25f) {
    // With patch_vel false the Vel inlet stays unwired, so the value the script returns on port 2
    // must have no effect.
    DrumRig r(kKick, 1, patch_vel);
    r.param(6, 50.0f);
    r.param(8, vel_sens);
    r.src->fn = [=](int port, int, long f) {
        if (port == 1) return in_window(f, on, off) ? 1.0f : 0.0f;
        if (port == 2) return vel;
        return 0.0f;
    };
    return r.run(frames);
}

TEST(CyanKick, HitRunsOverAmpDecayWhateverTheGateDoes) {
    const long on = kSettle + 100;
    const std::vector<float> held = kick_run(on, -1, kSettle + 9600);
    const std::vector<float> pulse = kick_run(on, on + 48, kSettle + 9600);
    // This gate falls 6000 frames after the hit, long after the 2400-frame decay has ended, so its
    // falling edge must not make a sound either.
    const std::vector<float> long_gate = kick_run(on, on + 6000, kSettle + 9600);
    EXPECT_EQ(peak_abs(held, 0, on), 0.0);
    EXPECT_GT(peak_abs(held, on, on + 240), 0.3);
    // Finds the last sample that is not exactly zero, so the envelope has to end at true silence
    // and not trail off.
    const long end = last_above(held, 0.0);
    EXPECT_NEAR(static_cast<double>(end - on), 2400.0, 3.0) << "50 ms at 48 kHz";
    EXPECT_EQ(held, pulse);
    EXPECT_EQ(held, long_gate);
}

TEST(CyanKick, RisingEdgeWhileRingingRestartsEnvelopesAndPhase) {
    // The first gate closes at on + 500, so the one at on + 1000 is a real rising edge.
    const long on = kSettle + 100, again = on + 1000;
    DrumRig r(kKick, 1);
    r.param(6, 50.0f);
    r.src->fn = [=](int port, int, long f) {
        if (port == 1) return (in_window(f, on, on + 500) || in_window(f, again, -1)) ? 1.0f : 0.0f;
        return port == 2 ? 1.0f : 0.0f;
    };
    const std::vector<float> y = r.run(kSettle + 9600);
    ASSERT_GT(std::fabs(y[again - 1]), 0.0f) << "still ringing at the second edge";
    // Only the first 1000 frames of the first hit are free of the second, so that is as far as the
    // two can be compared. Any leftover phase or envelope would show up as a difference.
    for (long k = 0; k < 1000; ++k) ASSERT_EQ(y[again + k], y[on + k]) << k;
    EXPECT_NEAR(static_cast<double>(last_above(y, 0.0) - again), 2400.0, 3.0);
}

TEST(CyanKick, SimultaneousVoicesFireOneHitWithTheLowerVoicesPitch) {
    const long on = kSettle + 100;
    // Renders one or two voices with a pitch for each. Voice 0 is gated at `on` and voice 1 at
    // `on1`, so equal values make the two edges fall on the same frame.
    auto run = [&](int voices, float pitch0, float pitch1, long on1) {
        DrumRig r(kKick, voices);
        r.param(6, 50.0f);
        r.src->fn = [=](int port, int v, long f) {
            if (port == 0) return v == 0 ? pitch0 : pitch1;
            if (port == 1) return in_window(f, v == 0 ? on : on1, -1) ? 1.0f : 0.0f;
            return 1.0f;
        };
        return r.run(kSettle + 4800);
    };
    const std::vector<float> low_alone = run(1, 0.0f, 0.0f, on);
    const std::vector<float> high_alone = run(1, 1.0f, 0.0f, on);
    // If pitch made no audible difference, the comparisons below would pass without proving
    // anything.
    ASSERT_NE(low_alone, high_alone);
    EXPECT_EQ(run(2, 0.0f, 1.0f, on), low_alone);
    // Swapping the pitches shows that the voice number decides and not the lower note. Equality
    // with a single voice also rules out two summed hits.
    EXPECT_EQ(run(2, 1.0f, 0.0f, on), high_alone);
    // A later edge of voice 1 fires its own hit at its own pitch.
    const std::vector<float> later = run(2, 0.0f, 1.0f, on + 700);
    for (long k = 0; k < 700; ++k) ASSERT_EQ(later[on + k], low_alone[on + k]);
    // From its own edge on, the later hit replaces what was ringing and matches a fresh hit at the
    // higher pitch.
    for (long k = 0; k < 1000; ++k) ASSERT_EQ(later[on + 700 + k], high_alone[on + k]) << k;
}

TEST(CyanKick, VelocityCaptureAndSensitivity) {
    const long on = kSettle + 100, n = kSettle + 4800;
    const std::vector<float> full = kick_run(on, -1, n, 1.0f, true, 1.0f);
    EXPECT_EQ(kick_run(on, -1, n, 0.3f, false, 1.0f), full) << "an unpatched Vel plays full";
    EXPECT_EQ(kick_run(on, -1, n, 1.7f, true, 1.0f), full) << "clamped to 1";
    const std::vector<float> half = kick_run(on, -1, n, 0.5f, true, 1.0f);
    // At full sensitivity a velocity of 0.5 scales the peak by about 0.126, which is -18 dB.
    EXPECT_NEAR(20.0 * std::log10(peak_abs(half) / peak_abs(full)), -18.0, 0.01);
    const std::vector<float> none = kick_run(on, -1, n, 0.5f, true, 0.0f);
    EXPECT_NEAR(peak_abs(none), peak_abs(full), 1e-6) << "Vel Sens 0 ignores velocity";
}

TEST(CyanKick, GateEdgeWhilePowerIsOffIsNeverSeen) {
    const long off_from = kSettle, off_to = kSettle + 4096;
    DrumRig r(kKick, 1);
    // The gate opens and closes again inside the 4096 frames without power. If the edge were
    // remembered, a late hit would sound once power returns.
    r.src->fn = [=](int port, int, long f) {
        if (port == 1) return in_window(f, off_from + 1000, off_from + 2000) ? 1.0f : 0.0f;
        return port == 2 ? 1.0f : 0.0f;
    };
    r.run(off_from);
    r.param(0, 0.0f);
    const std::vector<float> during = r.run(off_to - off_from);
    r.param(0, 1.0f);
    const std::vector<float> after = r.run(9600);
    EXPECT_EQ(peak_abs(during), 0.0);
    EXPECT_EQ(peak_abs(after), 0.0);
}

// ---------------------------------------------------------------- Hello Perc

TEST(HelloPerc, VoicesGatedTogetherPlayIndependentHits) {
    const long on = kSettle + 100;
    DrumRig r(kPerc, 2);
    r.param(3, 1.0f);  // Decay Rand
    r.src->fn = [=](int port, int, long f) { return port == 1 && in_window(f, on, -1) ? 1.0f : 0.0f; };
    const auto y = r.run_voices(kSettle + 48000, 2);
    ASSERT_GT(peak_abs(y[0], on), 0.05);
    ASSERT_GT(peak_abs(y[1], on), 0.05);
    // The correlation is divided by the energy of both voices, so it is 1 for identical signals
    // and near 0 for unrelated noise, whatever their levels.
    double dot = 0, e0 = 0, e1 = 0;
    for (long i = on; i < on + 4800; ++i) {
        dot += static_cast<double>(y[0][i]) * y[1][i];
        e0 += static_cast<double>(y[0][i]) * y[0][i];
        e1 += static_cast<double>(y[1][i]) * y[1][i];
    }
    EXPECT_LT(std::fabs(dot) / std::sqrt(e0 * e1), 0.2) << "independent noise";
    // With full decay randomness the two tails must end at least 10 ms apart.
    EXPECT_GT(std::labs(last_above(y[0], 0.0) - last_above(y[1], 0.0)), 480) << "independent random decays";
}

TEST(HelloPerc, PanicRestartsTheGeneratorsSoThePatternRepeatsBitForBit) {
    DrumRig r(kPerc, 3);
    r.param(3, 0.8f);
    r.param(9, 0.7f);
    r.param(1, 60.0f);
    // The script holds this by reference, so moving it after a panic restarts the gate pattern
    // along with the generators. Without that the two passes would be gated at different times and
    // could not match.
    long base = 0;
    r.src->fn = [&](int port, int v, long f) {
        const long t = f - base;
        if (port == 0) return 0.3f * static_cast<float>(v);
        // Four hits fall in each pass of 24000 frames, with gates of 300, 400 and 500 frames for
        // the three voices.
        if (port == 1) return (t % 6000) < 300 + 100 * v ? 1.0f : 0.0f;
        return 0.4f + 0.2f * static_cast<float>(v);
    };
    // Uses up some random numbers first, so that the first panic also has a state to reset.
    r.run(kSettle);
    engine_panic();
    base = r.src->frame;
    const auto first = r.run_voices(24000, 3);
    engine_panic();
    base = r.src->frame;
    const auto second = r.run_voices(24000, 3);
    for (int v = 0; v < 3; ++v) {
        ASSERT_GT(peak_abs(first[v]), 0.01);
        EXPECT_EQ(first[v], second[v]) << v;
    }
}

TEST(HelloPerc, RandRateZeroMovesTheCutoffOnlyAtHits) {
    struct Case {
        float rate;
        int min_moves, max_moves;  // in one second with hits every 0.25 s
    };
    // A hit comes every 12000 frames, four in a second. At rate 0 each hit moves the value once.
    // At 10 per second the limit of 11 leaves no room for four extra moves from the hits.
    for (const Case c : {Case{0.0f, 4, 4}, Case{10.0f, 9, 11}}) {
        SCOPED_TRACE(c.rate);
        DrumRig r(kPerc, 2);
        r.param(9, 1.0f);
        r.param(10, c.rate);
        r.src->fn = [](int port, int v, long f) { return port == 1 && v == 0 && (f % 12000) < 100 ? 1.0f : 0.0f; };
        r.run(kSettle);
        auto& perc = static_cast<tovra::DSP_HelloPerc&>(*r.drum);
        float last = perc.voices[0].sh_value, last1 = perc.voices[1].sh_value;
        int moves = 0, moves1 = 0;
        for (int b = 0; b < 48000 / DrumRig::kBlock; ++b) {
            // The value is compared once per block, so two moves within one block would count as
            // one.
            r.run(DrumRig::kBlock);
            if (perc.voices[0].sh_value != last) ++moves;
            if (perc.voices[1].sh_value != last1) ++moves1;
            last = perc.voices[0].sh_value;
            last1 = perc.voices[1].sh_value;
        }
        EXPECT_GE(moves, c.min_moves);
        EXPECT_LE(moves, c.max_moves);
        // Voice 1 is never gated, so it shows whether the value moves by hits or by the rate.
        if (c.rate == 0.0f) EXPECT_EQ(moves1, 0) << "a voice without hits holds its value";
        else EXPECT_GE(moves1, 9) << "the rate runs on every awake voice, hit or not";
    }
}

TEST(HelloPerc, FilterTypesShapeTheSpectrum) {
    // Low-pass keeps the low half, high-pass the high half; 24 dB is steeper.
    auto band_ratio = [](float type) {
        const long on = kSettle;
        DrumRig r(kPerc, 1);
        r.param(4, type);
        r.param(5, 2000.0f);
        r.param(7, 0.0f);
        r.param(1, 2000.0f);
        r.src->fn = [=](int port, int, long f) { return port == 1 && f >= on ? 1.0f : 0.0f; };
        const std::vector<float> y = r.run(kSettle + 8192);
        // First difference boosts highs: compare its energy with the signal's.
        double e = 0, d = 0;
        for (long i = on + 1; i < on + 8192; ++i) {
            e += static_cast<double>(y[i]) * y[i];
            const double dd = static_cast<double>(y[i]) - y[i - 1];
            d += dd * dd;
        }
        // For a sine this ratio is 4 * sin(pi * f / 48000)^2: 0.07 at 2000 Hz, rising to 4 at half
        // the sample rate. White noise gives about 2, so a higher ratio means a brighter sound.
        return d / e;
    };
    const double lp12 = band_ratio(0), lp24 = band_ratio(1), hp12 = band_ratio(4), bp = band_ratio(2.7f);
    EXPECT_LT(lp24, lp12);
    EXPECT_GT(hp12, 4.0 * lp12);
    // The band-pass loses both ends of the spectrum, so its ratio has to lie between those of the
    // low-pass and the high-pass.
    EXPECT_GT(bp, lp12);
    EXPECT_LT(bp, hp12);
}

// ---------------------------------------------------------------- Clapper Slapper

std::vector<float> clap_run(float bursts, long on, long frames, float vel = 1.0f,
                            const std::function<void(DrumRig&)>& mid_hit = {}) {
    DrumRig r(kClap, 1);
    r.param(3, bursts);
    r.param(8, 0.0f);  // Tail 0: the body alone
    r.param(2, 0.0f);
    r.param(9, 1.0f);
    r.src->fn = [=](int port, int, long f) {
        if (port == 1) return in_window(f, on, -1) ? 1.0f : 0.0f;
        return port == 2 ? vel : 0.0f;
    };
    // Stops about 1024 frames into the hit so that a caller can change a parameter while it
    // sounds. With three bursts of 480 frames this is before the discharge at 1440.
    std::vector<float> y = r.run(on + 1024);
    if (mid_hit) mid_hit(r);
    // Counts the remainder from what was really rendered, so the length holds even if the first
    // run returned more than was asked for.
    const std::vector<float> rest = r.run(frames - static_cast<long>(y.size()));
    y.insert(y.end(), rest.begin(), rest.end());
    return y;
}

TEST(ClapperSlapper, BurstCountIsTruncatedAndShapesTheBody) {
    // Spacing 10 ms (480 frames), Body Decay 20 ms (960 frames).
    const long on = kSettle + 100;
    struct Case {
        float bursts;
        int pre;
    };
    // 2.9 must behave as 2: rounding would add a burst and move the discharge 480 frames later.
    for (const Case c : {Case{1.0f, 1}, Case{2.9f, 2}, Case{3.0f, 3}, Case{4.0f, 4}}) {
        SCOPED_TRACE(c.bursts);
        const std::vector<float> y = clap_run(c.bursts, on, kSettle + 9600);
        // The final discharge follows the pre-bursts directly; with three of them it begins 1440
        // frames after the hit.
        const long discharge = on + 480L * c.pre;
        // Each segment starts with a jump back up: the first 60 frames of a
        // segment are much louder than the last 60 of the one before.
        for (int s = 1; s <= c.pre; ++s) {
            // The last pass of the loop looks at the start of the discharge itself, which must
            // jump up just as the bursts do.
            const long start = on + 480L * s;
            EXPECT_GT(rms(y, start, start + 60), 3.0 * rms(y, start - 60, start)) << s;
        }
        // No jump where one more pre-burst would have ended.
        const long next = discharge + 480;
        // With one burst too many there would be a jump here; instead the level has to keep
        // falling.
        EXPECT_LT(rms(y, next, next + 60), rms(y, next - 60, next));
        // The discharge reaches zero 20 ms in; the band-pass rings out briefly.
        const long end = last_above(y, 1e-3);
        // The discharge lasts 960 frames, and the upper limit allows 2 ms more for the filter to
        // ring out.
        EXPECT_GT(end, discharge + 600);
        EXPECT_LT(end, discharge + 960 + 96);
    }
}

TEST(ClapperSlapper, VelSensChangeInMidHitLeavesThatHitsLevel) {
    const long on = kSettle + 100, n = kSettle + 9600;
    const std::vector<float> plain = clap_run(3.0f, on, n, 0.5f);
    // Setting the sensitivity to 0 in mid-hit would raise the level by 18 dB if it were read while
    // the hit sounds. Exact equality shows that the level is fixed at the gate edge.
    const std::vector<float> changed = clap_run(3.0f, on, n, 0.5f, [](DrumRig& r) { r.param(9, 0.0f); });
    EXPECT_EQ(plain, changed);
    // The level at the hit did follow velocity: -18 dB against full velocity.
    const std::vector<float> full = clap_run(3.0f, on, n, 1.0f);
    EXPECT_NEAR(20.0 * std::log10(peak_abs(plain) / peak_abs(full)), -18.0, 0.01);
}

// ---------------------------------------------------------------- Daisy Drum

TEST(DaisyDrum, DecayMapsOntoEachCircuitsLaw) {
    struct Case {
        int type;
        float decay;
        float expected;
    };
    // The same 0 to 1 knob covers 0.3 to 0.98 on the kick's resonance and -1.2 to 0.5 on the hat's
    // decay, while type 3 takes it unchanged.
    for (const Case c : {Case{0, 1.0f, 0.98f}, Case{0, 0.0f, 0.3f}, Case{2, 0.0f, -1.2f}, Case{2, 1.0f, 0.5f},
                         Case{3, 0.4f, 0.4f}}) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.decay);
        DrumRig r(kDaisy, 1);
        r.param(1, static_cast<float>(c.type));
        r.param(7, c.decay);
        // Renders long enough for the smoothed parameter to arrive, since the circuit's own field
        // is read afterwards.
        r.run(kSettle);
        auto& d = static_cast<tovra::DSP_DaisyDrum&>(*r.drum);
        const float got = c.type == 0 ? d.analog_kick.resonance : (c.type == 2 ? d.synth_hat.decay : d.synth_kick.decay);
        EXPECT_NEAR(got, c.expected, 1e-6f);
    }
}

TEST(DaisyDrum, PitchMovesTheSelectedCircuitWithinItsLimit) {
    for (int type : {0, 1}) {
        DrumRig r(kDaisy, 1);
        r.param(1, static_cast<float>(type));
        // Type 0 takes its frequency from parameter 2 and type 1 from parameter 3.
        r.param(2 + type, 400.0f);
        r.src->fn = [](int port, int, long f) {
            if (port == 0) return 1.0f;
            return port == 1 && f >= kSettle ? 1.0f : 0.0f;
        };
        r.run(kSettle + 1024);
        auto& d = static_cast<tovra::DSP_DaisyDrum&>(*r.drum);
        // One unit of pitch is an octave, so 400 Hz becomes 800 Hz. The circuit stores frequency
        // as a fraction of the sample rate, 800 / 48000 = 0.0167.
        if (type == 0) EXPECT_NEAR(d.analog_kick.f0, 800.0f / 48000.0f, 1e-7f);
        else EXPECT_NEAR(d.analog_snare.f0, 800.0f / 48000.0f, 1e-7f);
        // Doubled by the pitch input this asks for 40000 / 48000 = 0.83, so the kick stops at its
        // limit of 0.5 and the snare at 0.4.
        r.param(2 + type, 20000.0f);
        r.run(4096);
        if (type == 0) EXPECT_FLOAT_EQ(d.analog_kick.f0, 0.5f);
        else EXPECT_FLOAT_EQ(d.analog_snare.f0, 0.4f);
    }
}

// A hit of the Analog Kick; the Type goes to `other` after `ring` frames of
// the hit and back after `away` more. Returns the output from the switch back.
std::vector<float> daisy_switch_run(long ring, int other, long away, long after, std::vector<float>* during) {
    DrumRig r(kDaisy, 1);
    r.param(7, 0.9f);
    const long on = kSettle;
    r.src->fn = [=](int port, int, long f) { return port == 1 && f >= on ? 1.0f : 0.0f; };
    r.run(on + ring);
    auto& d = static_cast<tovra::DSP_DaisyDrum&>(*r.drum);
    // With `away` at 0 the type never changes and `during` is not written; that run is the
    // uninterrupted reference.
    if (away > 0) {
        // Set on the module directly so that the type can be read before a block has run. The
        // change must only take hold in the render that follows.
        d.set_param(1, static_cast<float>(other));
        EXPECT_EQ(d.type(), 0) << "the switch waits for the render thread";
        *during = r.run(away);
        EXPECT_EQ(d.type(), other);
        r.param(1, 0.0f);
    }
    return r.run(after);
}

TEST(DaisyDrum, TypeChangeSilencesAtOnceAndTheOldCircuitResumesFrozen) {
    const long ring = 2048, after = 8192;
    std::vector<float> unused;
    // The reference starts at the same point of the hit as the resumed runs do, 2048 frames after
    // the gate.
    const std::vector<float> straight = daisy_switch_run(ring, 0, 0, after, &unused);
    ASSERT_GT(peak_abs(straight, 0, 1024), 0.01) << "the kick still rings at the switch";
    for (int other : {1, 2, 3, 4}) {
        SCOPED_TRACE(other);
        std::vector<float> during;
        const std::vector<float> resumed = daisy_switch_run(ring, other, 4096, after, &during);
        // The gate is still high during the switch, and a gate that is merely held must not strike
        // the new circuit.
        EXPECT_LT(peak_abs(during), 1e-3) << "the new circuit never rang";
        // Equality holds although 4096 frames have passed, so the kick's state must stand still
        // while another type is selected.
        EXPECT_EQ(resumed, straight);
    }
}

TEST(DaisyDrum, EveryCircuitSoundsOnAHitAndDiesAway) {
    for (int type = 0; type < 5; ++type) {
        SCOPED_TRACE(type);
        DrumRig r(kDaisy, 1);
        r.param(1, static_cast<float>(type));
        r.src->fn = [](int port, int, long f) { return port == 1 && f >= kSettle && f < kSettle + 480 ? 1.0f : 0.0f; };
        const std::vector<float> y = r.run(kSettle + 96000);
        const double before = peak_abs(y, 0, kSettle), hit = peak_abs(y, kSettle, kSettle + 9600);
        // Takes the last 0.2 s of the two seconds after the hit, to be compared with the peak of
        // the first 0.2 s.
        const double end = rms(y, kSettle + 86400, kSettle + 96000);
        EXPECT_LT(before, 1e-3);
        EXPECT_GT(hit, 0.05);
        // The upper limit catches a circuit that runs away instead of decaying.
        EXPECT_LT(hit, 4.0);
        // The snare's lowest shell mode runs at full resonance and only its
        // band saturation takes it down, so it fades slowest.
        EXPECT_LT(end, (type == 1 ? 0.05 : 0.01) * hit);
    }
}

TEST(DaisyDrum, PanicRestartsTheSharedNoise) {
    for (int type : {1, 2, 3, 4}) {
        SCOPED_TRACE(type);
        DrumRig r(kDaisy, 1);
        r.param(1, static_cast<float>(type));
        // Held by reference and moved after each panic, so both passes see the same four gates at
        // the same distance from the restart.
        long base = 0;
        r.src->fn = [&](int port, int, long f) { return port == 1 && ((f - base) % 4800) < 200 ? 1.0f : 0.0f; };
        // Hits before the first panic advance the noise, so a generator that is not restarted
        // would make the two passes differ.
        r.run(kSettle);
        engine_panic();
        base = r.src->frame;
        const std::vector<float> first = r.run(19200);
        engine_panic();
        base = r.src->frame;
        const std::vector<float> second = r.run(19200);
        // Two silent passes would also be equal, so a sound is required first.
        ASSERT_GT(peak_abs(first), 1e-3);
        EXPECT_EQ(first, second);
    }
}

// ---------------------------------------------------------------- Speak Machine

// Stands for a downstream envelope: keeps the voices it is told to keep
// active in the engine's eyes.
class KeepAliveModule : public tovra::Module {
public:
    KeepAliveModule() {
        type_id = 9011;
        is_poly = true;
        reports_activity = true;
    }
    // Only voice 0 is held, and only while `keep` is set. A test ends that voice by clearing the
    // flag.
    bool is_voice_internally_active(int voice) const override { return keep && voice == 0; }
    void process(int, float) override {}
    bool keep = true;
};

// Speak Machine ports: 0 V/Oct, 1 Pitch Mod, 2 Gate, 3 Sound Mod, 4 Color Mod, 5 Vel.
struct SpeakRig {
    // The source feeds the speech module, whose output goes both to node 3 and to the keeper. The
    // harness renders the graph, while the tests read the samples from the speech module itself.
    tovra::test::RenderHarness h;
    tovra::test::DrumScriptSource* src = new tovra::test::DrumScriptSource();
    tovra::SpeakMachine* speak = nullptr;
    KeepAliveModule* keeper = new KeepAliveModule();
    // The script reads the pitch and gate fields at every frame, so a test can set them after
    // construction and before run().
    float pitch = 0.0f;
    long gate_on = kSettle, gate_off = kSettle + 48;  // a 1 ms gate

    explicit SpeakRig(int model) {
        // Polyphony is shared by the whole program, so the destructor puts it back to 8 for the
        // tests that follow.
        tovra::current_polyphony.store(2);
        src->voices = 1;
        h.add_module(1, src);
        h.add(2, kSpeak);
        h.add(3, 3);
        h.add_module(4, keeper);
        h.wire(1, 0, 2, 0);  // V/Oct
        h.wire(1, 1, 2, 2);  // source outlet 1 (gate) to the Gate inlet
        h.wire(2, 0, 3, 0);
        h.wire(2, 0, 4, 0);
        // The speech module comes after its source and before the two nodes that read it.
        h.publish({1, 2, 4, 3});
        h.param(2, 4, static_cast<float>(model));
        speak = static_cast<tovra::SpeakMachine*>(h.module(2));
        // The script holds the address of this rig, so the rig must stay where it was built while
        // blocks are rendered.
        src->fn = [this](int port, int, long f) {
            if (port == 0) return pitch;
            if (port == 1) return in_window(f, gate_on, gate_off) ? 1.0f : 0.0f;
            return 0.0f;
        };
    }
    ~SpeakRig() { tovra::current_polyphony.store(8); }
    // Rounds up to whole blocks, so the result can be a little longer than `n`.
    std::vector<float> run(long n) {
        std::vector<float> y;
        for (long done = 0; done < n; done += DrumRig::kBlock) {
            h.render(DrumRig::kBlock);
            y.insert(y.end(), speak->out(0, 0), speak->out(0, 0) + DrumRig::kBlock);
        }
        return y;
    }
};

// Lag of the strongest normalised autocorrelation of x[from, from + n).
long period_of(const std::vector<float>& x, long from, long n, long min_lag, long max_lag) {
    // Reads as far as from + n + max_lag, so the signal must reach that far. An empty lag range
    // returns -1.
    long best = -1;
    double best_r = -2.0;
    for (long lag = min_lag; lag <= max_lag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (long i = from; i < from + n; ++i) {
            xy += static_cast<double>(x[i]) * x[i + lag];
            xx += static_cast<double>(x[i]) * x[i];
            yy += static_cast<double>(x[i + lag]) * x[i + lag];
        }
        // Dividing by both energies keeps a louder stretch from winning over a better match. The
        // tiny constant turns silence into 0 instead of 0 / 0.
        const double r = xy / std::sqrt(xx * yy + 1e-30);
        // A strict comparison keeps the shorter lag on a tie, which matters because twice the
        // period matches almost as well as the period.
        if (r > best_r) {
            best_r = r;
            best = lag;
        }
    }
    return best;
}

TEST(SpeakMachine, ShortGateSpeaksWhileTheEngineKeepsTheVoiceAwake) {
    for (int model : {0, 1}) {
        SCOPED_TRACE(model);
        SpeakRig r(model);
        const std::vector<float> y = r.run(kSettle + 96000);
        EXPECT_EQ(peak_abs(y, 0, kSettle), 0.0) << "silent before the gate";
        // The gate lasts 1 ms and this looks at the time around 1.8 to 2 s, so only the keeper can
        // be holding the voice.
        EXPECT_GT(rms(y, kSettle + 86400, kSettle + 96000), 1e-3) << "still speaking 2 s after a 1 ms gate";
        // Once the engine stops reporting the voice active, it falls silent.
        r.keeper->keep = false;
        const std::vector<float> released = r.run(4096);
        EXPECT_FALSE(r.speak->voices[0].speaking);
        // Leaves 1024 frames for the release to be noticed and the fade to finish.
        EXPECT_EQ(peak_abs(released, 1024), 0.0);
    }
}

// Released without a downstream envelope, a voice fades to silence over
// 5 ms instead of stopping on one sample.
TEST(SpeakMachine, ReleasedVoiceFadesOutOverFiveMilliseconds) {
    for (int model : {0, 1}) {
        SCOPED_TRACE(model);
        SpeakRig r(model);
        const std::vector<float> y = r.run(kSettle + 48000);
        // Takes the level from the last 0.2 s before the release, when the voice is well past its
        // onset.
        const double level = peak_abs(y, kSettle + 38400, kSettle + 48000);
        ASSERT_GT(level, 1e-2);
        r.keeper->keep = false;
        const std::vector<float> rel = r.run(8192);
        // Ends as the number of frames up to the last non-zero sample. The assertion then makes
        // sure that the voice did stop.
        size_t last = rel.size();
        while (last > 0 && rel[last - 1] == 0.0f) --last;
        ASSERT_LT(last, rel.size()) << "silent at last";
        constexpr size_t kFade = 240;  // 5 ms at 48 kHz
        EXPECT_GE(last, kFade);
        // Up to three blocks may pass between clearing `keep` and the start of the fade, so its
        // start is measured back from the last sounding sample.
        EXPECT_LE(last, kFade + 3 * DrumRig::kBlock);
        // Looks at the first half of the fade, where an even one would still be at half level or
        // more. In the last 24 of its 240 frames it would be at a tenth or less, hence the limit
        // of 0.15.
        EXPECT_GT(peak_abs(rel, last - kFade, last - kFade + 120), 0.3 * level) << "the fade starts from the level";
        EXPECT_LT(peak_abs(rel, last - 24, last), 0.15 * level) << "and ends near silence";
        EXPECT_FALSE(r.speak->voices[0].speaking);
    }
}

// Both models speak without a DC offset (a 16-note chord would add sixteen),
// so the fade at a voice's end leaves no low thump: the mean of a held second
// is a small part of its RMS.
TEST(SpeakMachine, SpeaksWithoutADcOffset) {
    for (int model : {0, 1}) {
        SCOPED_TRACE(model);
        SpeakRig r(model);
        const std::vector<float> y = r.run(kSettle + 96000);
        // Skips the first second so that the onset does not shift the mean.
        const long from = kSettle + 48000, to = kSettle + 96000;
        double mean = 0.0;
        for (long i = from; i < to; ++i) mean += y[i];
        mean /= static_cast<double>(to - from);
        const double level = rms(y, static_cast<size_t>(from), static_cast<size_t>(to));
        ASSERT_GT(level, 1e-2);
        EXPECT_LT(std::fabs(mean), 0.02 * level) << "mean " << mean << ", RMS " << level;
    }
}

TEST(SpeakMachine, SamPlaysFiftyMillisecondsOfConsonantThenTheVowel) {
    SpeakRig r(1);
    // Pitch 0 is 440 Hz here, so this is about -1.87 octaves. At 120 Hz one period is 48000 / 120
    // = 400 frames.
    r.pitch = static_cast<float>(std::log2(120.0 / 440.0));  // a 400-frame glottal period
    const std::vector<float> y = r.run(kSettle + 9600);
    // Relative RMS difference between two stretches of one period each, 0 when they are alike. The
    // offsets are all multiples of 400 frames, so both stretches start at the same phase and only
    // the sound itself can differ.
    auto diff = [&](long a, long b) {
        double d = 0, e = 0;
        for (long i = 0; i < 400; ++i) {
            const double u = y[kSettle + a + i], w = y[kSettle + b + i];
            d += (u - w) * (u - w);
            e += w * w;
        }
        return std::sqrt(d / e);
    };
    const long vowel = 4000;
    // 50 ms is 2400 frames: the stretches at 1200 and 1600 end before that, and those at 2800 and
    // 3200 begin after it.
    EXPECT_GT(diff(1200, vowel), 0.3) << "a consonant for the first 50 ms";
    EXPECT_GT(diff(1600, vowel), 0.3);
    EXPECT_LT(diff(2800, vowel), 0.05) << "the vowel from 50 ms on";
    EXPECT_LT(diff(3200, vowel), 0.05);
}

TEST(SpeakMachine, PitchIsHeldBetweenA0AndA5) {
    struct Case {
        int octave;
        float vpo;
        double hz;
    };
    // Octave 3 at pitch 0 is 440 Hz and each octave or unit of pitch doubles it. The second case
    // asks for 28160 Hz and is held at 880, the third for about 0.86 Hz and is held at 27.5.
    for (const Case c : {Case{1, 0.0f, 110.0}, Case{6, 3.0f, 880.0}, Case{0, -6.0f, 27.5}, Case{3, 0.0f, 440.0}}) {
        SCOPED_TRACE(c.hz);
        SpeakRig r(1);
        r.h.param(2, 1, static_cast<float>(c.octave));
        r.pitch = c.vpo;
        const std::vector<float> y = r.run(kSettle + 19200);
        EXPECT_NEAR(r.speak->voices[0].pitch_hz, c.hz, 1e-3 * c.hz);
        const double expected = 48000.0 / c.hz;
        // Starts 100 ms in, past the consonant. The search covers 20% either side of the expected
        // period, so a multiple of it cannot be picked; the pitch check above is what catches a
        // wrong octave.
        const long lag = period_of(y, kSettle + 4800, 4800, static_cast<long>(expected * 0.8), static_cast<long>(expected * 1.2));
        EXPECT_NEAR(static_cast<double>(lag), expected, 0.02 * expected + 1.0);
    }
}

TEST(SpeakMachine, FormantStartsAnOctaveDownForFiftyMilliseconds) {
    SpeakRig r(0);
    r.pitch = static_cast<float>(std::log2(200.0 / 440.0));  // 240 frames per period
    const std::vector<float> y = r.run(kSettle + 9600);
    // The window and its longest lag reach frame 2000 of the note, still inside the first 2400, so
    // no part of the later pitch is mixed in. The lag range holds both 240 and 480, which lets the
    // search tell the two octaves apart.
    const long early = period_of(y, kSettle + 200, 1200, 180, 600);
    const long late = period_of(y, kSettle + 4800, 1200, 180, 600);
    EXPECT_NEAR(static_cast<double>(early), 480.0, 6.0);
    EXPECT_NEAR(static_cast<double>(late), 240.0, 3.0);
}

// ---------------------------------------------------------------- all drums

TEST(Drums, NoiseSoakAtExtremeParametersStaysFinite) {
    struct Case {
        int type;
        int params;
        std::vector<float> extremes;
    };
    // Mixes ordinary settings with values far outside any usable range and one close to zero.
    const std::vector<float> values = {0.0f, 1.0f, -1.0f, 1e30f, -1e30f, 1e-30f, 4.0f, 0.5f, 20000.0f};
    for (int type : {kKick, kPerc, kClap, kDaisy, kSpeak}) {
        SCOPED_TRACE(type);
        const tovra::FactoryEntry* entry = tovra::factory_entry(type);
        // A type that the factory cannot create is passed over without failing the test.
        if (!entry || !entry->create) continue;
        DrumRig r(type, 4);
        // A fixed seed for each type makes a failure repeatable. It must not be 0, because this
        // generator would then stay at 0.
        uint32_t x = 12345u + static_cast<uint32_t>(type);
        r.src->fn = [&x](int, int, long) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Four of the 23 cases are NaN, an infinity or a huge value; the others lie between -1
            // and 2.998. The same stream serves gates, pitches and modulation, so edges come at
            // random too.
            switch (x % 23) {
                case 0: return NAN;
                case 1: return INFINITY;
                case 2: return -INFINITY;
                case 3: return 1e30f;
                default: return static_cast<float>(x % 2000) * 0.002f - 1.0f;
            }
        };
        for (int round = 0; round < 12; ++round) {
            // Starts at 1 so that power stays on. Steps of 7 and 5 share no factor with the nine
            // values, so neighbouring parameters differ and each parameter meets all nine values
            // within nine rounds.
            for (int p = 1; p < 24; ++p) r.param(p, values[(p * 7 + round * 5) % values.size()]);
            const auto y = r.run_voices(4096, 4);
            // State carries over from round to round, so a non-finite value caught inside a module
            // would also show in later rounds.
            for (int v = 0; v < 4; ++v) ASSERT_TRUE(all_finite(y[v])) << "round " << round << " voice " << v;
        }
    }
}

}  // namespace
