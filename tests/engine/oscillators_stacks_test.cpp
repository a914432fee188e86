// Edge cases of Super Saw, Multi Dual FM and Tovra Macro FM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "modules/oscillators/macro_fm_osc.h"
#include "modules/oscillators/multi_dual_fm_osc.h"
#include "modules/oscillators/super_saw_osc.h"
#include "render/node_access.h"
#include "tests/support/engine/poly_scope.h"
#include "oscillator_test_rig.h"
#include "spectrum_test_util.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr float kSr = 48000.0f;

TEST(SuperSawOsc, ModeRoundsToTheNearestOption) {
    struct Case {
        float value;
        bool stereo;
    };
    for (Case c : {Case{0.4f, false}, Case{0.6f, true}, Case{1.49f, true}, Case{2.0f, false}, Case{-0.6f, false}}) {
        OscRig rig(93, kSr, {{6, c.value}});
        EXPECT_EQ(rig.as<SuperSawOsc>().stereo(), c.stereo) << c.value;
    }
}

// The eight slots side by side give the samples of the slots one at a time,
// bit for bit: mono and stereo, Detune and Mix gliding or still, pitches
// from a few hertz (the correction on both sides of the wrap) to the top
// clamp, pitch modulation, odd blocks, several voices.
TEST(SuperSawOsc, SlotsSideBySideMatchOneAtATime) {
    struct Case {
        const char* name;
        bool stereo;
        bool glide;    // Detune and Mix flip every block
        float voct;    // voice 0's V/Oct; voice v adds 0.7 v
        int block;
        int voices;
    };
    const Case cases[] = {
        {"mono, still", false, false, 0.0f, 256, 4},     {"stereo, gliding", true, true, -2.0f, 100, 5},
        {"mono, gliding, low", false, true, -7.0f, 37, 3}, {"stereo, near the top", true, false, 4.5f, 64, 6},
        {"mono, one voice, blocks of 1", false, true, 1.0f, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tovra::test::PolyScope poly(c.voices);
        std::vector<float> out[2];
        for (int form = 0; form < 2; ++form) {
            OscRig rig(93, kSr, {{4, 0.4f}, {5, 0.6f}, {6, c.stereo ? 1.0f : 0.0f}});
            rig.as<SuperSawOsc>().use_scalar_slots(form == 1);
            Module& m = rig.module();
            int block_index = 0;
            const int total = c.block == 1 ? 3000 : 20000;
            for (int t = 0; t < total; t += c.block) {
                for (int v = 0; v < c.voices; ++v)
                    for (int i = 0; i < c.block; ++i) {
                        m.in(0, v)[i] = c.voct + 0.7f * v;
                        m.in(1, v)[i] = 0.3f * std::sin(0.001f * (t + i) + v);
                    }
                if (c.glide) {
                    m.set_param(4, block_index % 2 ? 0.9f : 0.1f);
                    m.set_param(5, block_index % 3 ? 0.2f : 0.8f);
                }
                m.set_param(3, 0.5f);  // Pitch Depth
                m.process(c.block, kSr);
                for (int v = 0; v < c.voices; ++v)
                    for (int port = 0; port < (c.stereo ? 2 : 1); ++port)
                        out[form].insert(out[form].end(), m.out(port, v), m.out(port, v) + c.block);
                ++block_index;
            }
        }
        ASSERT_EQ(out[0].size(), out[1].size());
        size_t first = out[0].size();
        for (size_t i = 0; i < out[0].size() && first == out[0].size(); ++i)
            if (std::memcmp(&out[0][i], &out[1][i], sizeof(float)) != 0) first = i;
        EXPECT_EQ(first, out[0].size()) << "first difference at " << first;
        EXPECT_GT(*std::max_element(out[1].begin(), out[1].end()), 0.05f) << "it sounds";
    }
}

TEST(SuperSawOsc, MixAndDetuneTables) {
    const float r7 = 1.0f / std::sqrt(7.0f);
    struct Case {
        const char* name;
        Params p;
        float centre, side;
    };
    const std::vector<Case> cases = {
        {"Mix 1: every saw at 1/sqrt 7", {{5, 1.0f}}, r7, r7},
        {"Mix 0: the centre alone", {{5, 0.0f}}, 1.0f, 0.0f},
        {"Mix 0.5", {{5, 0.5f}}, 1.0f / std::sqrt(2.5f), 0.5f / std::sqrt(2.5f)},
    };
    for (const Case& c : cases) {
        PolyScope poly(1);
        OscRig rig(93, kSr, c.p);
        rig.skip(20000);
        const SuperSawOsc& s = rig.as<SuperSawOsc>();
        EXPECT_NEAR(s.weight_left(0), c.centre, 1e-6f) << c.name;
        for (int k = 1; k < 7; ++k) EXPECT_NEAR(s.weight_left(k), c.side, 1e-6f) << c.name << " slot " << k;
        EXPECT_EQ(s.weight_left(7), 0.0f);
    }
    // Stereo, Detune 1: the outer pair hard left and hard right.
    PolyScope poly(1);
    OscRig rig(93, kSr, {{4, 1.0f}, {5, 1.0f}, {6, 1.0f}});
    rig.skip(20000);
    const SuperSawOsc& s = rig.as<SuperSawOsc>();
    EXPECT_NEAR(s.weight_left(1), r7, 1e-4f);
    EXPECT_NEAR(s.weight_right(1), 0.0f, 1e-4f);
    EXPECT_NEAR(s.weight_left(2), 0.0f, 1e-4f);
    EXPECT_NEAR(s.weight_right(2), r7, 1e-4f);
}

TEST(SuperSawOsc, StereoAtDetuneZeroIsCentredAndDcFree) {
    PolyScope poly(1);
    OscRig rig(93, kSr, {{4, 0.0f}, {6, 1.0f}});
    rig.pitch(220.0);
    rig.skip(48000);
    Module& m = rig.module();
    m.process(4096, kSr);
    double mean = 0.0;
    for (int i = 0; i < 4096; ++i) {
        EXPECT_NEAR(m.out(0, 0)[i], m.out(1, 0)[i], 1e-6f) << i;
        mean += m.out(0, 0)[i];
    }
    EXPECT_LT(std::fabs(mean / 4096), 2e-3);
    // The detuned stack spreads: left and right differ.
    m.set_param(4, 1.0f);
    rig.skip(20000);
    m.process(256, kSr);
    double diff = 0.0;
    for (int i = 0; i < 256; ++i) diff = std::max(diff, std::fabs(double(m.out(0, 0)[i]) - m.out(1, 0)[i]));
    EXPECT_GT(diff, 1e-2);
}

TEST(SuperSawOsc, PanicRestoresTheGoldenScatter) {
    OscRig rig(93, kSr);
    rig.skip(1000);
    rig.module().panic();
    const SuperSawOsc& s = rig.as<SuperSawOsc>();
    EXPECT_NEAR(s.phase(0, 0), 0.618034f, 1e-6f);
    EXPECT_NEAR(s.phase(0, 1), 0.236068f, 1e-6f);
    EXPECT_NEAR(s.phase(1, 0), 0.562306f, 1e-5f);
}

TEST(SuperSawOsc, StereoWithOneOutputRowWritesOnlyPortZero) {
    PolyScope poly(1);
    std::unique_ptr<Module> m(create_tovra_node(93));
    m->allocate_ports(2, 1);
    awake_of(*m)[0] = true;
    m->set_param(6, 1.0f);
    m->process(256, kSr);  // a second row would be out of bounds
    EXPECT_NE(m->out(0, 0)[100], 0.0f);
}

std::vector<float> dual(const Params& p, size_t frames = 4800, int voice = 0) {
    PolyScope poly(1);
    OscRig rig(88, kSr, p);
    rig.skip(20000);
    rig.module().panic();
    return rig.run(frames, 256, voice);
}

TEST(MultiDualFMOsc, MixSelectsTheOscillators) {
    // Mix -1 hears oscillator 1 only, +1 oscillator 2 only: the other one's
    // shape makes no difference.
    EXPECT_EQ(dual({{8, 0.0f}, {9, 4.0f}}), dual({{8, 0.0f}, {9, 0.0f}}));
    const std::vector<float> a = dual({{19, 1.0f}, {0, 4.0f}, {9, 0.0f}});
    const std::vector<float> b = dual({{19, 1.0f}, {0, 2.0f}, {9, 0.0f}});
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(double(a[i]) - b[i]));
    EXPECT_LT(d, 1e-6);  // cos(pi/2) is not exactly 0 in floats
    // Mix 0: both at cos(pi/4); two equal sines (FM off) sum to 0.15 x sqrt 2.
    EXPECT_NEAR(peak_abs(dual({{19, 0.0f}, {0, 0.0f}, {9, 0.0f}, {8, 0.0f}})), 0.15 * std::sqrt(2.0), 1e-3);
}

TEST(MultiDualFMOsc, PulseWidthIsClamped) {
    struct Case {
        float pw;
        double duty;
    };
    for (Case c : {Case{0.0f, 0.5}, Case{1.0f, 0.95}, Case{-1.0f, 0.05}}) {
        PolyScope poly(1);
        OscRig rig(88, kSr, {{0, 3.0f}, {8, 0.0f}, {5, c.pw}});
        rig.pitch(55.0);
        rig.skip(20000);
        const std::vector<float> y = rig.run(48000);
        double high = 0;
        for (float v : y) high += v > 0.0f;
        EXPECT_NEAR(high / y.size(), c.duty, 0.01) << c.pw;
    }
}

TEST(MultiDualFMOsc, GateResetsOnlyTheOscillatorsWithRetrig) {
    PolyScope poly(1);
    OscRig rig(88, kSr, {{17, 0.0f}, {8, 0.0f}});
    rig.skip(20000);
    Module& m = rig.module();
    for (int i = 5; i < kMaxFrames; ++i) m.in(4, 0)[i] = 1.0f;
    const MultiDualFMOsc& d = rig.as<MultiDualFMOsc>();
    const float before2 = d.phase(1, 0);
    m.process(6, kSr);  // the gate rises on frame 5
    EXPECT_NEAR(d.phase(0, 0), 440.0f / kSr, 1e-6f);
    EXPECT_NEAR(d.phase(1, 0), std::fmod(before2 + 6 * 440.0f / kSr, 1.0f), 1e-5f);
    rig.hold(4, 1.0f);
    m.process(64, kSr);  // held high: no second reset
    EXPECT_NEAR(d.phase(0, 0), 65 * 440.0f / kSr, 1e-5f);
}

TEST(MultiDualFMOsc, NoiseShapesFreezeThePhaseAndLinearFmHoldsAtTheFloor) {
    PolyScope poly(1);
    OscRig rig(88, kSr, {{0, 4.0f}, {9, 5.0f}});
    rig.skip(512);
    const MultiDualFMOsc& d = rig.as<MultiDualFMOsc>();
    EXPECT_EQ(d.phase(0, 0), 0.0f);
    EXPECT_EQ(d.phase(1, 0), 0.0f);
    // Linear Hz with a strongly negative modulation (the O2 FM inlet at -10,
    // -10 kHz): oscillator 2 rests at 0.001 Hz instead of running backwards.
    OscRig lin(88, kSr, {{14, 1.0f}});
    lin.hold(2, -10.0f);
    lin.skip(20000);
    lin.module().panic();
    lin.run(48000);
    EXPECT_NEAR(lin.as<MultiDualFMOsc>().phase(1, 0), 0.001f / kSr * 48000, 1e-6f);
}

std::vector<float> macro(const Params& p, size_t frames = 4800, int port = 0) {
    PolyScope poly(1);
    OscRig rig(90, kSr, p);
    rig.pitch(220.0);
    rig.hold(4, 0.7f);  // Ratio Mod
    rig.skip(20000);
    rig.module().panic();
    return rig.run(frames, 256, 0, port);
}

TEST(MacroFMOsc, RatioMattersOnlyWhereOperatorsAreRatioScaled) {
    struct Case {
        int algo;
        bool changes;
    };
    for (Case c : {Case{2, false}, Case{3, false}, Case{5, false}, Case{0, true}, Case{1, true}, Case{4, true}}) {
        const Params common = {{0, float(c.algo)}, {4, 0.5f}, {12, 0.5f}, {9, 0.3f}};
        Params lo = common, hi = common;
        lo.push_back({7, 1.0f});
        hi.push_back({7, 7.0f});
        EXPECT_EQ(macro(lo) != macro(hi), c.changes) << c.algo;
    }
}

TEST(MacroFMOsc, StereoModeAndCentredCarriers) {
    struct Case {
        float value;
        bool stereo;
    };
    for (Case c : {Case{0.49f, false}, Case{0.5f, true}, Case{1.49f, true}, Case{1.5f, false}}) {
        OscRig rig(90, kSr, {{14, c.value}});
        EXPECT_EQ(rig.as<MacroFMOsc>().stereo(), c.stereo) << c.value;
    }
    // Detune 0 puts every carrier in the centre: both channels equal.
    for (int algo = 0; algo < 6; ++algo) {
        const Params p = {{0, float(algo)}, {4, 0.0f}, {14, 1.0f}};
        EXPECT_EQ(macro(p, 2048, 0), macro(p, 2048, 1)) << algo;
    }
    // With Detune the spread carriers of Tine part the channels.
    const Params spread = {{0, 2.0f}, {4, 1.0f}, {14, 1.0f}};
    EXPECT_NE(macro(spread, 2048, 0), macro(spread, 2048, 1));
}

TEST(MacroFMOsc, IndexZeroLeavesTheCarrierSine) {
    // Bass at Index 0: the saturated, DC-blocked sine of operator 0, whose
    // energy sits at the fundamental and its odd harmonics only.
    const std::vector<float> y = macro({{0, 0.0f}, {8, 0.0f}}, 48000);
    EXPECT_LT(inharmonic_energy_db(y, kSr, 220.0), -80.0);
    EXPECT_NEAR(cents(peak_frequency(y, kSr), 220.0), 0.0, 1.0);
    // Operator 0 alone: Pad at Index 0 is the same sine, at its own gain.
    const std::vector<float> pad = macro({{0, 1.0f}, {8, 0.0f}}, 48000);
    EXPECT_NEAR(peak_abs(y) / peak_abs(pad), (0.9 / std::sqrt(1.81)) / (0.85 / std::sqrt(1.7225)), 2e-3);
}

// High up, the index is held where operator 0's swing f x (1 + I x spread)
// would pass a fifth of the sample rate, so the sidebands do not fold back
// over the note: a carrier above 0.2 sr plays the same at any Index, the
// Bass at Ratio 1 (spread 1.5) keeps 1.2 radians at 2 kHz whatever more it
// is given, and below its limit a note keeps every radian it is given.
TEST(MacroFMOsc, HighNotesHoldTheIndexBelowTheFold) {
    auto play = [](int algo, double hz, float index) {
        PolyScope poly(1);
        OscRig rig(90, kSr, {{0, float(algo)}, {4, 0.0f}, {7, 1.0f}, {8, index}, {13, 1.0f}});
        rig.pitch(hz);
        return rig.run(4096);
    };
    // Index x such that 6 pi x^1.7 = I radians.
    auto index_for = [](double radians) { return static_cast<float>(std::pow(radians / (6.0 * M_PI), 1.0 / 1.7)); };
    for (int algo = 0; algo < 6; ++algo) EXPECT_EQ(play(algo, 10000.0, 1.0f), play(algo, 10000.0, 0.0f)) << algo;
    // Bass at 2 kHz: room = 9600 / 2000 - 1 = 3.8 over a spread of 1.5.
    EXPECT_EQ(play(0, 2000.0, 1.0f), play(0, 2000.0, index_for(3.8 / 1.5 + 0.3)));
    EXPECT_NE(play(0, 2000.0, index_for(3.8 / 1.5 - 0.3)), play(0, 2000.0, index_for(3.8 / 1.5 - 0.2)));
    EXPECT_NE(play(0, 440.0, 1.0f), play(0, 440.0, 0.9f));
}

TEST(MacroFMOsc, PhasesStayWrappedAtTheTopOfTheRange) {
    // Tine at 0.49 sr: operator 3 runs 14 x 0.49 = 6.86 cycles per frame. A
    // minute of rendering must keep every stored phase in [0, 1).
    PolyScope poly(1);
    OscRig rig(90, kSr, {{0, 2.0f}, {4, 1.0f}});
    rig.hold(0, 20.0f);
    Module& m = rig.module();
    const MacroFMOsc& o = rig.as<MacroFMOsc>();
    bool finite = true;
    for (int b = 0; b < 60 * 48000 / 4096; ++b) {
        m.process(4096, kSr);
        for (int i = 0; i < 4096; ++i) finite = finite && std::isfinite(m.out(0, 0)[i]);
    }
    EXPECT_TRUE(finite);
    for (int k = 0; k < MacroFMOsc::kOps; ++k) {
        EXPECT_GE(o.phase(0, k), 0.0f) << k;
        EXPECT_LT(o.phase(0, k), 1.0f) << k;
    }
}

TEST(MacroFMOsc, NegativePitchModulationHoldsTheFloor) {
    PolyScope poly(1);
    OscRig rig(90, kSr, {{5, 1.0f}});
    rig.hold(1, -1.0f);
    rig.skip(20000);
    rig.module().panic();
    rig.run(48000);
    // 0.01 Hz for one second: a hundredth of a turn.
    EXPECT_NEAR(rig.as<MacroFMOsc>().phase(0, 0), 0.01f, 1e-4f);
}

TEST(MacroFMOsc, SineTableHasItsGuardEntry) {
    const float* lut = MacroFMDetail::sin_lut();
    EXPECT_EQ(lut[0], 0.0f);
    EXPECT_FLOAT_EQ(lut[256], 1.0f);
    EXPECT_NEAR(lut[1024], 1.7484555e-7f, 1e-12f);
    EXPECT_EQ(MacroFMDetail::sin_lut(), lut);
    EXPECT_NEAR(MacroFMDetail::table_sin(0.125f), std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(MacroFMDetail::table_sin(-0.25f), -1.0f, 1e-6f);
}

// Eight awake voices run side by side in vectors; the frame-by-frame form
// gives the same samples bit for bit. Every algorithm, mono and stereo, with
// modulated inlets (NaN and infinities among them), the pitch extremes,
// gliding parameters, voices falling asleep and waking (so the groups
// change), odd block sizes and polyphonies from 1 to 16.
TEST(MacroFMOsc, VoicesSideBySideMatchFrameByFrame) {
    struct Case {
        int polyphony;
        std::vector<int> blocks;
    };
    const Case cases[] = {{16, {256}}, {16, {1, 7, 64, 65, 100, 4096}}, {12, {128, 3, 200}}, {9, {256, 63}},
                          {8, {17}},   {15, {37}},                      {1, {37}},           {5, {64, 1}}};
    for (int algo = 0; algo < 6; ++algo)
        for (int stereo = 0; stereo < 2; ++stereo)
            for (const Case& c : cases) {
                PolyScope poly(c.polyphony);
                auto play = [&](bool scalar) {
                    std::unique_ptr<Module> m(create_tovra_node(90));
                    m->allocate_ports(16, 16);
                    static_cast<MacroFMOsc*>(m.get())->use_scalar_voices(scalar);
                    const Params params = {{0, float(algo)}, {1, 4.0f}, {2, 3.0f},  {3, 20.0f}, {4, 0.4f},
                                           {5, 0.3f},        {6, 0.5f}, {7, 2.5f},  {8, 0.6f},  {9, 0.4f},
                                           {10, 0.8f},       {11, 0.5f}, {12, 0.4f}, {13, 0.6f}, {14, float(stereo)}};
                    for (const auto& [i, v] : params) m->set_param(i, v);
                    std::vector<float> out;
                    int t = 0;
                    for (int b = 0; b < 24; ++b) {
                        const int n = c.blocks[static_cast<size_t>(b) % c.blocks.size()];
                        for (int v = 0; v < kMaxVoices; ++v) {
                            awake_of(*m)[v] = !((v == 3 || v == 12) && b >= 6 && b < 12) && !(v == 5 && b % 5 == 3);
                            for (int i = 0; i < n; ++i) {
                                const int k = t + i;
                                m->in(0, v)[i] = v == 0 ? 80.0f : v == 1 ? -80.0f : -1.5f + 0.2f * v;
                                m->in(1, v)[i] = 0.2f * std::sin(0.001f * k + v);
                                m->in(2, v)[i] = v == 7 ? NAN : std::sin(0.05f * k * (v + 1));
                                m->in(3, v)[i] = v == 8 ? INFINITY : std::cos(0.0003f * k + v);
                                m->in(4, v)[i] = (k / 300) % 2 ? 1.0f : -1.0f;
                                m->in(5, v)[i] = (k / 1000 + v) % 3 == 0 ? 0.0f : std::sin(0.002f * k);
                            }
                        }
                        if (b % 4 == 1) m->set_param(4 + b % 9, (b % 3) * 0.4f);
                        if (b == 10) m->set_param(6, 0.0f);
                        m->process(n, kSr);
                        t += n;
                        for (int v = 0; v < c.polyphony; ++v)
                            if (m->awake(v))
                                for (int o = 0; o < 1 + stereo; ++o) out.insert(out.end(), m->out(o, v), m->out(o, v) + n);
                    }
                    return out;
                };
                const std::vector<float> one = play(true);
                const std::vector<float> side = play(false);
                ASSERT_EQ(one.size(), side.size());
                size_t first = one.size();
                for (size_t i = 0; i < one.size() && first == one.size(); ++i)
                    if (std::memcmp(&one[i], &side[i], sizeof(float)) != 0) first = i;
                EXPECT_EQ(first, one.size()) << "algorithm " << algo << (stereo ? " stereo" : " mono") << ", polyphony "
                                             << c.polyphony << ": first difference at " << first;
            }
}

}  // namespace
