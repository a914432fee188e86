// Measurements shared by the oscillator family: pitch by FFT peak, band
// limiting against the naive waveform, noise replay, and finite output under
// random parameters and extreme inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "modules/oscillators/macro_fm_osc.h"
#include "modules/oscillators/multi_dual_fm_osc.h"
#include "modules/oscillators/shaping_osc.h"
#include "modules/oscillators/sine_bank_osc.h"
#include "modules/oscillators/super_saw_osc.h"
#include "oscillator_test_rig.h"
#include "render_harness.h"
#include "spectrum_test_util.h"

using namespace tovra;
using namespace tovra::test;

namespace {

// Default rate for the tests that do not sweep it. The block-render test writes one second out as
// 48000 samples, so a change here has to be made there too.
constexpr float kSr = 48000.0f;

// One row of a test table: the label for failure messages, the module type number, and the
// index/value pairs handed to the rig when it is built.
struct Voice {
    std::string name;
    int type;
    Params params;
};

// Every pitched oscillator with its modulation depths at 0.
std::vector<Voice> pitched_voices() {
    return {
        {"Shaping Sync", 94, {{0, 0.0f}, {6, 0.0f}}},
        {"Shaping Fold", 94, {{0, 1.0f}, {6, 0.01f}}},
        {"Shaping PD", 94, {{0, 2.0f}, {6, 0.6f}}},
        {"Sine Bank", 89, {}},
        {"Sine Bank 3 partials", 89, {{10, 0.5f}, {13, 0.3f}}},
        {"Drawbars Saw 8'", 355, {}},
        {"Drawbars Square 8'", 355, {{5, 0.0f}, {6, 1.0f}}},
        {"Super Saw", 93, {{4, 0.0f}}},
        {"Super Saw Stereo", 93, {{4, 0.0f}, {6, 1.0f}}},
        {"Dual FM Saw", 88, {{8, 0.0f}}},
        {"Dual FM Sine", 88, {{0, 0.0f}, {8, 0.0f}}},
        {"Dual FM Square", 88, {{0, 3.0f}, {5, 0.0f}, {8, 0.0f}}},
        {"Dual FM Osc 2 Phase Mod", 88, {{19, 1.0f}, {18, 1.0f}, {9, 2.0f}}},
        {"Macro FM Bass", 90, {{0, 0.0f}, {8, 0.1f}}},
        {"Macro FM Pad", 90, {{0, 1.0f}, {8, 0.1f}}},
        {"Macro FM Tine", 90, {{0, 2.0f}, {8, 0.1f}}},
        {"Macro FM Bell", 90, {{0, 3.0f}, {8, 0.1f}}},
        {"Macro FM Brass", 90, {{0, 4.0f}, {8, 0.1f}}},
        {"Macro FM Drone", 90, {{0, 5.0f}, {8, 0.1f}}},
        {"Macro FM Bass Stereo", 90, {{0, 0.0f}, {8, 0.1f}, {14, 1.0f}}},
    };
}

// One second of voice 0 at hz after a settling tenth of a second.
std::vector<float> render_second(const Voice& c, double hz, float sr = kSr) {
    // Declared before the rig, so it is destroyed after it and the polyphony scope spans the rig's
    // whole life.
    PolyScope poly(1);
    OscRig rig(c.type, sr, c.params);
    rig.pitch(hz);
    // A tenth of a second is 4800 frames at 48 kHz. They are rendered and dropped, so the start of
    // the sound stays out of the measured second.
    rig.skip(static_cast<size_t>(sr / 10));
    return rig.run(static_cast<size_t>(sr));
}

// Renders each voice at a low, a middle and a high pitch and compares the strongest spectral peak
// with the requested frequency. One cent is about 0.06 Hz at 110 Hz and 2 Hz at 3520 Hz, so the
// low pitch is the strictest in absolute terms.
TEST(Oscillators, PitchOfEveryPitchedOscillatorIsWithinOneCent) {
    for (const Voice& c : pitched_voices()) {
        for (double hz : {110.0, 440.0, 3520.0}) {
            const std::vector<float> y = render_second(c, hz);
            // A near-silent render has no meaningful peak, so the level is checked first. This
            // assertion ends the whole test, while a pitch miss below is recorded and the loop
            // goes on.
            ASSERT_GT(peak_abs(y), 1e-3) << c.name;
            EXPECT_NEAR(cents(peak_frequency(y, kSr), hz), 0.0, 1.0) << c.name << " at " << hz;
        }
    }
}

// The naive waveform: saw 2p - 1, or a square of width 0.5.
std::vector<float> naive(double hz, bool square, float sr = kSr) {
    std::vector<float> y(static_cast<size_t>(sr));
    // The phase is kept in double so that rounding over a second of additions does not detune the
    // reference.
    double p = 0.0;
    for (float& v : y) {
        v = square ? (p < 0.5 ? 1.0f : -1.0f) : static_cast<float>(2.0 * p - 1.0);
        p += hz / sr;
        // One subtraction is enough to wrap because hz is below sr: at 3520 Hz and 48 kHz the step
        // is about 0.073.
        if (p >= 1.0) p -= 1.0;
    }
    return y;
}

// The naive Super Saw at Detune 0 and Mix 0.5: seven naive saws from the
// golden-ratio start phases with their mix gains.
std::vector<float> naive_super_saw(double hz, float sr = kSr) {
    std::vector<float> y(static_cast<size_t>(sr), 0.0f);
    // Normalises the power of the stack: the centre saw has gain 0.632 and each of the six others
    // half of that, 0.316, so the squares add up to 0.4 + 6 * 0.1 = 1.
    const double g = 1.0 / std::sqrt(6.0 * 0.25 + 1.0);
    for (int s = 0; s < 7; ++s) {
        const float x = static_cast<float>(s + 1) * 0.618034f;
        // Keeps the fraction as the start phase: 0.618 for s = 0, then 1.236 gives 0.236 and 1.854
        // gives 0.854. All seven saws run at the same pitch, so these offsets alone decide how
        // their harmonics add or cancel.
        double p = x - std::floor(x);
        for (float& v : y) {
            v += static_cast<float>((s == 0 ? g : 0.5 * g) * (2.0 * p - 1.0));
            p += hz / sr;
            if (p >= 1.0) p -= 1.0;
        }
    }
    return y;
}

// Compares the energy lying off the harmonics of each module with that of a naive waveform of the
// same kind. At 3520 Hz the sixth harmonic, 21120 Hz, is the last below half the sample rate; the
// seventh, 24640 Hz, folds to 23360 Hz, which is no multiple of 3520, so aliasing shows up as
// inharmonic energy.
TEST(Oscillators, BandLimitedWaveformsAliasFarLessThanNaiveOnes) {
    const double hz = 3520.0;
    const double naive_saw = inharmonic_energy_db(naive(hz, false), kSr, hz);
    const double naive_square = inharmonic_energy_db(naive(hz, true), kSr, hz);
    const double naive_stack = inharmonic_energy_db(naive_super_saw(hz), kSr, hz);
    struct Case {
        Voice voice;
        int naive;  // 0 saw, 1 square, 2 the seven-saw stack
    };
    // Each row names the reference with the same shape as its module. Super Saw is held against
    // the seven-saw stack, since a single saw would have other harmonic levels.
    const std::vector<Case> cases = {
        {{"Super Saw", 93, {{4, 0.0f}}}, 2},
        {{"Drawbars Saw 8'", 355, {}}, 0},
        {{"Drawbars Square 8'", 355, {{5, 0.0f}, {6, 1.0f}}}, 1},
        {{"Dual FM Saw", 88, {{8, 0.0f}}}, 0},
        {{"Dual FM Square", 88, {{0, 3.0f}, {5, 0.0f}, {8, 0.0f}}}, 1},
        {{"Shaping Sync", 94, {{0, 0.0f}, {6, 0.0f}}}, 0},
    };
    for (const Case& c : cases) {
        const double got = inharmonic_energy_db(render_second(c.voice, hz), kSr, hz);
        const double ref = c.naive == 0 ? naive_saw : (c.naive == 1 ? naive_square : naive_stack);
        // Lower is better; 10 dB less means at most a tenth of the naive waveform's inharmonic
        // power.
        EXPECT_LT(got, ref - 10.0) << c.voice.name << ": " << got << " dB against naive " << ref << " dB";
    }
}

// Random parameter values, extreme ones among them.
float random_value(std::mt19937& rng) {
    // The values near 3e38 are finite but close to the float limit of about 3.4e38, so merely
    // doubling one overflows to infinity. The index drawn below runs from 0 to 10 and must follow
    // the length of this table.
    static const float extremes[] = {0.0f, 1.0f, -1.0f, 0.5f, 1e9f, -1e9f, 3.0e38f, -3.0e38f, 1e-30f, 40.0f, 7.0f};
    std::uniform_int_distribution<int> pick(0, 3);
    // One draw in four takes a listed extreme; the rest are uniform from -2 to 10, which covers
    // both plausible settings and values slightly out of range.
    if (pick(rng) == 0) return extremes[std::uniform_int_distribution<int>(0, 10)(rng)];
    return std::uniform_real_distribution<float>(-2.0f, 10.0f)(rng);
}

TEST(Oscillators, RandomParametersAndExtremeInputsGiveFiniteOutput) {
    // One generator with a fixed seed feeds all rates, types and rounds. Adding or removing a draw
    // anywhere shifts every later value, so a failure is reproduced by running the whole test, not
    // a single round.
    std::mt19937 rng(2024);
    const float specials[] = {100.0f, -100.0f, 10.0f, -10.0f, NAN, INFINITY, -INFINITY, 1e30f, -1e30f};
    for (float sr : {44100.0f, 96000.0f}) {
        for (int type : {94, 89, 355, 93, 88, 90, 312}) {
            PolyScope poly(16);
            // A fresh module for each rate and type, then kept for all 24 rounds, so state damaged
            // in one round can still surface as a non-finite sample in a later one.
            OscRig rig(type, sr);
            Module& m = rig.module();
            for (int round = 0; round < 24; ++round) {
                // Six changes a round, with repeated indices possible. The range starts at -1, so
                // an index below the first parameter is tried as well.
                for (int k = 0; k < 6; ++k)
                    m.set_param(std::uniform_int_distribution<int>(-1, 31)(rng), random_value(rng));
                // Port 0 in V/Oct-like range +-100, FM and modulations +-10,
                // with the odd non-finite or huge sample.
                for (int p = 0; p < 12; ++p)
                    for (int v = 0; v < kMaxVoices; ++v) {
                        float* row = m.in(p, v);
                        const float range = p == 0 ? 100.0f : 10.0f;
                        std::uniform_real_distribution<float> d(-range, range);
                        // The whole row is filled although the block may be shorter, so a special
                        // value placed below can land past the frames rendered in this round.
                        for (int i = 0; i < 512; ++i) row[i] = d(rng);
                        for (int j = 0; j < 4; ++j)
                            row[std::uniform_int_distribution<int>(0, 511)(rng)] =
                                specials[std::uniform_int_distribution<int>(0, 8)(rng)];
                    }
                // Panic falls in rounds 7, 15 and 23, before the block is rendered, so the output
                // right after a reset is checked too.
                if (round % 8 == 7) m.panic();
                // Rounds 4, 9, 14 and 19 wake voices 4, 9, 14 and 3 after a sleep of 1e6 ms, about
                // 1000 seconds, to stress the phase catch-up with a huge span.
                if (round % 5 == 4) m.on_wake(round % 16, 1e6f);
                const int frames = std::uniform_int_distribution<int>(1, 512)(rng);
                m.process(frames, sr);
                // Both output ports and all voices are read, but only the frames just rendered.
                for (int port = 0; port < 2; ++port)
                    for (int v = 0; v < kMaxVoices; ++v)
                        for (int i = 0; i < frames; ++i)
                            ASSERT_TRUE(std::isfinite(m.out(port, v)[i]))
                                << "type " << type << " sr " << sr << " round " << round << " port " << port
                                << " voice " << v << " frame " << i;
            }
        }
    }
}

// 2000 frames of voices 0 and 5.
std::vector<float> noise_of(OscRig& rig) {
    // Taking the samples moves the rig on, so two takes are comparable only when each starts from
    // the same state; the caller restores it with panic.
    std::vector<float> a = rig.run(1000, 200, 0);
    rig.skip(0);
    Module& m = rig.module();
    m.process(1000, kSr);
    a.insert(a.end(), m.out(0, 5), m.out(0, 5) + 1000);
    return a;
}

// Takes noise twice from one instance, with a panic before each take, and once from a second
// instance with equal settings. The repeat must match sample for sample, while the second instance
// must differ.
TEST(Oscillators, NoiseRepeatsAfterPanicAndDiffersBetweenInstances) {
    struct Case {
        const char* name;
        int type;
        Params params;
    };
    const std::vector<Case> cases = {
        {"Dual FM white", 88, {{0, 4.0f}}},
        {"Dual FM pink", 88, {{0, 5.0f}}},
        {"Dual FM white on osc 2", 88, {{9, 4.0f}, {19, 1.0f}}},
        {"Texture White", 312, {{0, 7.0f}}},
        {"Texture Pink", 312, {{0, 5.0f}}},
        {"Texture Crackle", 312, {{0, 2.0f}, {2, 1.0f}}},
        {"Texture Velvet", 312, {{0, 6.0f}, {2, 0.5f}}},
        {"Texture Decimated", 312, {{0, 3.0f}, {2, 0.5f}}},
    };
    for (const Case& c : cases) {
        PolyScope poly(16);
        OscRig a(c.type, kSr, c.params);
        OscRig b(c.type, kSr, c.params);
        a.skip(20000);  // smoothers settle
        b.skip(20000);
        // Panic comes after the settling run, so that both takes start with the parameters at
        // rest; with a smoother still moving during the first take, the repeat could not be exact.
        a.module().panic();
        b.module().panic();
        const std::vector<float> first = noise_of(a);
        // Moves the noise well past the first take, so that only a true restart can bring the same
        // samples back.
        a.skip(5000);
        a.module().panic();
        const std::vector<float> again = noise_of(a);
        // Nothing has run b since its panic, so this take starts at the same point after the reset
        // as the first one of a.
        const std::vector<float> other = noise_of(b);
        // Guards the equality below: two silent takes would match as well.
        ASSERT_GT(peak_abs(first), 1e-3) << c.name;
        EXPECT_EQ(first, again) << c.name;
        EXPECT_NE(first, other) << c.name;
        // Voices differ from each other too.
        EXPECT_FALSE(std::equal(first.begin(), first.begin() + 1000, first.begin() + 1000)) << c.name;
    }
}

// Wires each module into a two-input node, renders through the block engine and checks level on
// both channels and pitch on the left. Nothing is connected to the module's inputs, so the pitched
// ones must sound at 440 Hz.
TEST(Oscillators, EveryTypeSoundsThroughTheBlockRender) {
    struct Case {
        const char* name;
        int type;
        bool pitched;
        bool stereo;
        Params params;  // a plain tone at the played pitch
    };
    const Case cases[] = {
        {"Shaping Osc", 94, true, false, {{6, 0.0f}}},   {"Sine Bank", 89, true, false, {}},
        {"Daisy Drawbars", 355, true, false, {}},        {"Super Saw", 93, true, true, {{6, 1.0f}}},
        {"Multi Dual FM", 88, true, false, {{8, 0.0f}}}, {"Tovra Macro FM", 90, true, true, {{8, 0.1f}, {14, 1.0f}}},
        {"Texture Noise", 312, false, false, {}},
    };
    for (const Case& c : cases) {
        RenderHarness h;
        engine_set_max_polyphony(1);
        h.add(1, c.type, -1, c.stereo ? 2 : 1);
        for (const auto& [index, value] : c.params) h.param(1, index, value);
        h.add(2, 3);
        h.wire(1, 0, 2, 0);
        // A mono module feeds both inputs from its port 0; a stereo one uses port 1 for the
        // second, so the level check on the right also covers that port.
        h.wire(1, c.stereo ? 1 : 0, 2, 1);
        h.publish({1, 2});
        // Discards 20 blocks, 5120 frames, before anything is measured.
        h.render_channel(20, 256, 0);
        // 188 blocks of 256 are 48128 frames, the smallest whole number of blocks that holds the
        // 48000 needed for the pitch measurement.
        const std::vector<float> left = h.render_channel(188, 256, 0);
        const std::vector<float> right = h.render_channel(4, 256, 1);
        bool finite = true;
        // Folded into one flag, so a broken module gives one failure instead of one for each
        // sample.
        for (float v : left) finite = finite && std::isfinite(v);
        EXPECT_TRUE(finite) << c.name;
        EXPECT_GT(peak_abs(left), 1e-3) << c.name;
        EXPECT_GT(peak_abs(right), 1e-3) << c.name;
        if (c.pitched) {
            std::vector<float> second(left.begin(), left.begin() + 48000);
            EXPECT_NEAR(cents(peak_frequency(second, kSr), 440.0), 0.0, 1.0) << c.name;
        }
    }
}

TEST(Oscillators, WakingCatchesUpWithTheBasePitch) {
    // A voice asleep for 251 ms has the phases of a twin that ran those 12048
    // frames at the base pitch (up to the twin's float accumulation).
    struct Case {
        const char* name;
        int type;
        Params params;
        // Reads the phases to compare through the concrete class. The cast is unchecked, so the
        // type number in the same row must belong to that class.
        std::function<std::vector<float>(Module&)> phases;
    };
    // Distance around the cycle for phases from 0 to 1: 0.999 and 0.001 are 0.002 apart, not
    // 0.998.
    auto circular = [](float a, float b) {
        const float d = std::fabs(a - b);
        return std::min(d, 1.0f - d);
    };
    const std::vector<Case> cases = {
        {"Shaping Sync",
         94,
         {},
         [](Module& m) {
             auto& s = static_cast<ShapingOsc&>(m);
             return std::vector<float>{s.master_phase(0)};
         }},
        {"Shaping Fold",
         94,
         {{0, 1.0f}},
         [](Module& m) { return std::vector<float>{static_cast<ShapingOsc&>(m).shape_phase(0)}; }},
        {"Sine Bank",
         89,
         {{9, 2.5f}, {12, 0.7f}},
         [](Module& m) {
             auto& s = static_cast<SineBankOsc&>(m);
             return std::vector<float>{s.phase(0, 0), s.phase(0, 1), s.phase(0, 2), s.phase(0, 7)};
         }},
        {"Super Saw",
         93,
         {{4, 1.0f}},
         [](Module& m) {
             auto& s = static_cast<SuperSawOsc&>(m);
             return std::vector<float>{s.phase(0, 0), s.phase(0, 1), s.phase(0, 4), s.phase(0, 6)};
         }},
        {"Multi Dual FM",
         88,
         {{10, 4.0f}, {11, 7.0f}, {8, 0.0f}},
         [](Module& m) {
             auto& s = static_cast<MultiDualFMOsc&>(m);
             // The first argument varies here and the second stays 0, the other way round from the
             // Sine Bank, Super Saw and Macro FM readers.
             return std::vector<float>{s.phase(0, 0), s.phase(1, 0)};
         }},
        {"Macro FM Bell",
         90,
         {{0, 3.0f}, {4, 0.7f}},
         [](Module& m) {
             auto& s = static_cast<MacroFMOsc&>(m);
             std::vector<float> p;
             for (int k = 0; k < 6; ++k) p.push_back(s.phase(0, k));
             return p;
         }},
        {"Macro FM Bass",
         90,
         {{0, 0.0f}, {7, 1.5f}, {4, 0.4f}},
         [](Module& m) {
             auto& s = static_cast<MacroFMOsc&>(m);
             std::vector<float> p;
             for (int k = 0; k < 6; ++k) p.push_back(s.phase(0, k));
             return p;
         }},
    };
    for (const Case& c : cases) {
        PolyScope poly(1);
        OscRig slept(c.type, kSr, c.params), ran(c.type, kSr, c.params);
        slept.skip(20000);
        // The twin runs the 20000 shared frames plus 251 ms * 48 frames per ms = 12048, so both
        // end at the same moment in time.
        ran.skip(20000 + 12048);
        // At 440 Hz, 251 ms is 110.44 cycles. The leftover 0.44 of a cycle is far above the
        // tolerance, so a wake that left such a phase alone would fail.
        slept.module().on_wake(0, 251.0f);
        const std::vector<float> a = c.phases(slept.module()), b = c.phases(ran.module());
        for (size_t k = 0; k < a.size(); ++k) EXPECT_LT(circular(a[k], b[k]), 2e-3f) << c.name << " " << k;
    }
    // Fold and PD catch up at the V/Oct they last saw: one octave up, 1/1760 s
    // more is half a turn (it would be a quarter at the base pitch).
    PolyScope poly(1);
    OscRig fold(94, kSr, {{0, 1.0f}});
    // One volt raises the 440 Hz base to 880 Hz, and 880 / 1760 gives the half turn expected
    // below.
    fold.hold(0, 1.0f);
    fold.skip(2048);
    // Nothing is rendered between this reading and the next, so the difference comes from the wake
    // alone.
    const float before = fold.as<ShapingOsc>().shape_phase(0);
    fold.module().on_wake(0, 1000.0f / 1760.0f);
    // Adding 1 keeps the argument of fmod positive when the phase wraps: from 0.8 to 0.3 the
    // difference is -0.5, which becomes 0.5.
    EXPECT_NEAR(std::fmod(fold.as<ShapingOsc>().shape_phase(0) - before + 1.0f, 1.0f), 0.5f, 1e-4f);
}

}  // namespace
