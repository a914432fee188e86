// The wavetable family: the generation blocks on their own, the Tovra
// Wavetable oscillator (table renders off the render thread, playback,
// display read-out) and its WAV export through the C interface.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/wavetables/tovra_wavetable_osc.h"
#include "modules/wavetables/wavetable_gen.h"
#include "oscillator_test_rig.h"
#include "render_harness.h"
#include "samples_test_util.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using Frame = std::vector<float>;
using Table = std::vector<float>;

// Without a caller's generator, each call uses its own freshly constructed one, so repeated calls
// for the same index can be compared bit for bit. Pass a generator in to look at its state after
// the draws.
Frame wave(int index, wt::Noise* noise = nullptr) {
    Frame f(wt::kFrameSize);
    wt::Noise local;
    wt::generate_wave(index, f.data(), noise ? *noise : local);
    return f;
}

// Takes the frame by value, so the caller's raw wave is left as it was and the normalised copy is
// returned.
Frame normalized(Frame f) {
    wt::normalize_frame(f.data());
    return f;
}

// Magnitude of harmonic h of a frame (one DFT bin, double precision).
double harmonic(const Frame& f, int h) {
    double re = 0.0, im = 0.0;
    for (int i = 0; i < wt::kFrameSize; ++i) {
        const double a = 2.0 * M_PI * h * i / wt::kFrameSize;
        re += f[i] * std::cos(a);
        im += f[i] * std::sin(a);
    }
    // The factor 2/N makes a unit sine read 1.0 in its own bin. The cosine and sine sums are
    // combined, so the phase of the harmonic does not matter.
    return std::hypot(re, im) * 2.0 / wt::kFrameSize;
}

// ---------------------------------------------------------------- generation

TEST(WavetableGeneration, EveryWaveNormalisesToAZeroMeanUnitPeakFrame) {
    for (int index = 0; index < wt::kWaveCount; ++index) {
        SCOPED_TRACE(index);
        const Frame f = normalized(wave(index));
        double sum = 0.0, peak = 0.0;
        for (float x : f) {
            ASSERT_TRUE(std::isfinite(x));
            sum += x;
            peak = std::max(peak, std::fabs(static_cast<double>(x)));
        }
        // The sum runs in double, so what is left here is the rounding of the float samples and
        // not of the test's own addition.
        EXPECT_NEAR(sum / wt::kFrameSize, 0.0, 1e-5);
        EXPECT_NEAR(peak, 1.0, 1e-6);
    }
}

TEST(WavetableGeneration, IndicesPastTheListGiveASine) {
    for (int index : {76, 77, 500}) {
        const Frame f = wave(index);
        for (int i = 0; i < wt::kFrameSize; i += 7)
            ASSERT_NEAR(f[i], std::sin(2.0 * M_PI * i / wt::kFrameSize), 1e-5) << index << " " << i;
        // The fallback has to be the very samples of wave 0, so this compare is exact where the
        // sine check above allows a tolerance.
        EXPECT_EQ(f, wave(0));
    }
}

TEST(WavetableGeneration, BandLimitedWavesStopAtHarmonic36OfTheirCycle) {
    // {index, cycles per frame}
    const std::pair<int, int> cases[] = {{12, 1}, {14, 1}, {16, 2}, {18, 1}, {24, 2}, {26, 1}, {28, 1},
                                         {30, 1}, {32, 2}, {42, 2}, {34, 1}, {36, 1}, {38, 1}, {40, 1}};
    // A wave with k cycles per frame puts its harmonic h in bin h * k. For index 16 (k = 2)
    // harmonic 36 lands in bin 72, and the search for leftovers covers bins 73 to 271.
    for (const auto& [index, k] : cases) {
        SCOPED_TRACE(index);
        const Frame f = wave(index);
        if (index < 34) {  // the pure series: nothing past 36 harmonics of the cycle
            double above = 0.0;
            for (int h = 36 * k + 1; h < 36 * k + 200; ++h) above = std::max(above, harmonic(f, h));
            EXPECT_LT(above, 1e-5);
        }
        // The roll-off: harmonic 35 of the cycle sits near e^(-35/36)/35 of
        // the first relative to its own 1/h or 1/h^2 law.
        EXPECT_GT(harmonic(f, k), 0.1);
    }
    // The saw's harmonic h weighs roll[h] / h.
    const Frame saw = wave(18);
    for (int h : {1, 2, 10, 36})
        EXPECT_NEAR(harmonic(saw, h), wt::bl_roll(h) / h, 2e-5) << h;
    EXPECT_FLOAT_EQ(wt::bl_roll(0), 1.0f);
    // At harmonic 36 the weight has fallen to 1/e. Indices outside the table clamp to its ends, so
    // 99 reads like 36 and -3 reads like 0.
    EXPECT_NEAR(wt::bl_roll(36), 0.36787945f, 1e-7);
    EXPECT_EQ(wt::bl_roll(99), wt::bl_roll(36));
    EXPECT_EQ(wt::bl_roll(-3), 1.0f);
}

TEST(WavetableGeneration, PulseDerivIsTheSquare2xAndNoiseFollowsTheDraws) {
    // Two list entries share one waveform, and the compare is exact, so a change to either
    // generator has to be made to both.
    EXPECT_EQ(wave(42), wave(32));
    // The noise waves take one draw per sample, in sample order.
    wt::Noise a, b;
    const Frame white = wave(43, &a);
    for (int i = 0; i < wt::kFrameSize; ++i) ASSERT_EQ(white[i], b.bipolar());
    // Equal samples alone would not reveal extra draws after the last one. Equal end states show
    // that the generator was left where one draw per sample leaves it.
    EXPECT_EQ(a.s, b.s);
}

TEST(WavetableGeneration, NormalisationNeverScalesANearConstantFrame) {
    Frame flat(wt::kFrameSize, 0.25f);
    wt::normalize_frame(flat.data());
    // 2048 samples of 0.25 sum to exactly 512, so the mean is exactly 0.25 and the subtraction
    // leaves true zeros. Scaling by such a peak would divide by zero.
    for (float x : flat) ASSERT_EQ(x, 0.0f);
    Frame tiny(wt::kFrameSize, 0.0f);
    tiny[0] = 0.00005f;  // peak after the DC removal below 0.0001: left unscaled
    wt::normalize_frame(tiny.data());
    // The mean is only 0.00005 / 2048, so the peak stays close to 0.00005. Had the frame been
    // scaled, this sample would read about 1.
    EXPECT_LT(std::fabs(tiny[0]), 0.0001f);
}

TEST(WavetableGeneration, MorphLandsTheAnchorsOnTheirFrames) {
    auto ws = std::make_unique<wt::Workspace>();
    Table table(wt::kTableSize);
    const int32_t anchors[5] = {0, 17, 25, 69, 75};
    wt::morph_wave_sequence(anchors, table.data(), *ws);
    // Captures the table by reference and copies one frame out, so each call reads whatever the
    // latest morph wrote.
    auto frame = [&](int f) { return Frame(table.begin() + f * wt::kFrameSize, table.begin() + (f + 1) * wt::kFrameSize); };
    // Four spans of 25 frames join the five anchors. Span k starts on anchor k at frame 25k and
    // ends on anchor k + 1 at frame 25k + 24, so each inner anchor fills two neighbouring frames,
    // such as 24 and 25.
    const int at[5][2] = {{0, 0}, {24, 25}, {49, 50}, {74, 75}, {99, 99}};
    for (int k = 0; k < 5; ++k) {
        // The second pass can still move the last bits of a sample, so the expectation repeats
        // both passes to allow an exact compare.
        const Frame expect = normalized(normalized(wave(anchors[k])));  // anchor, then frame
        EXPECT_EQ(frame(at[k][0]), expect) << k;
        EXPECT_EQ(frame(at[k][1]), expect) << k;
    }
    // Between anchors the frames move away from both ends.
    EXPECT_NE(frame(12), frame(0));
    EXPECT_NE(frame(12), frame(24));

    // Blending a wave with itself must give the same frame all the way through. The small
    // tolerance covers the rounding of the blend weights and the normalisation.
    const int32_t same[5] = {46, 46, 46, 46, 46};
    wt::morph_wave_sequence(same, table.data(), *ws);
    for (int f = 1; f < wt::kFrameCount; ++f)
        for (int i = 0; i < wt::kFrameSize; ++i) ASSERT_NEAR(table[f * wt::kFrameSize + i], table[i], 1e-6) << f;
}

TEST(WavetableGeneration, ShapersMapSamplesAsListed) {
    auto ws = std::make_unique<wt::Workspace>();
    struct Case {
        int shaper;
        float in, out;
    };
    // Indices 0, 32 and -1 return the input unchanged. The signed pairs, such as 0.1 to 0.2 and
    // -0.1 to -0.2 for shaper 15, catch a shaper that treats the two halves differently.
    const Case cases[] = {
        {1, 1.0f, 1.0f},     {1, -1.0f, -1.0f},   {2, 1.0f, 1.0f},     {3, 0.25f, 0.125f}, {4, -0.25f, -0.5f},
        {8, -1.0f, 1.0f},    {8, 0.0f, -1.0f},    {9, 0.9f, 0.7f},     {11, -0.9f, -0.25f}, {12, 0.0f, 0.0f},
        {15, 0.1f, 0.2f},    {15, -0.1f, -0.2f},  {17, 0.25f, 0.5f},   {19, -1.0f, -1.0f}, {19, 0.99f, 0.75f},
        {20, 1.0f, 1.0f},    {30, -1.0f, std::sin(0.1f * 3.14159265f)}, {31, 1.0f, std::sin(3.75f * 1.5707964f)},
        {0, 0.3f, 0.3f},     {32, 0.3f, 0.3f},    {-1, 0.3f, 0.3f},
    };
    for (const Case& c : cases) {
        // A constant frame makes a per-sample shaper give the same result at every position, so
        // one sample can stand for the whole frame.
        Frame f(wt::kFrameSize, c.in);
        wt::apply_shaper(f.data(), c.shaper, *ws);
        EXPECT_NEAR(f[5], c.out, 1e-6) << c.shaper << " " << c.in;
    }
}

TEST(WavetableGeneration, FrameShapersRearrangeTheCycle) {
    auto ws = std::make_unique<wt::Workspace>();
    Frame in(wt::kFrameSize);
    // Each sample holds its own index, which a float stores exactly, so a shaped value tells which
    // input position it was read from.
    for (int i = 0; i < wt::kFrameSize; ++i) in[i] = static_cast<float>(i);
    auto shaped = [&](int index) {
        Frame f = in;
        wt::apply_shaper(f.data(), index, *ws);
        return f;
    };
    const Frame s3 = shaped(28);
    // 682 is 2048 / 3 rounded down. Each third takes every third input sample, and the last read
    // is in[3 * 681] = in[2043], inside the frame.
    for (int k = 0; k < 682; ++k) {
        ASSERT_EQ(s3[k], in[3 * k]);
        ASSERT_EQ(s3[682 + k], in[3 * k]);
        ASSERT_EQ(s3[1364 + k], in[3 * k]);
    }
    // Three runs of 682 fill 2046 samples. The two left over at the end keep their input values.
    EXPECT_EQ(s3[2046], 2046.0f);
    EXPECT_EQ(s3[2047], 2047.0f);
    // Shaper 23 mirrors the first half into the second, 24 copies the second half over the first,
    // and 27 fills the second half with every other sample, ending at in[2046].
    const Frame m1 = shaped(23), m2 = shaped(24), s2 = shaped(27);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(m1[2047 - i], in[i]);
        ASSERT_EQ(m2[i], in[1024 + i]);
        ASSERT_EQ(m2[1024 + i], in[1024 + i]);
        ASSERT_EQ(s2[1024 + i], in[2 * i]);
    }
}

TEST(WavetableGeneration, CrossfadeWeightsFollowTheFrameIndex) {
    auto ws = std::make_unique<wt::Workspace>();
    Frame a(wt::kFrameSize, 1.0f), b(wt::kFrameSize, 1.0f), out(wt::kFrameSize);
    // The blend amount f / 99 and the frame index are passed together and must agree: frame 0
    // gives 0 and frame 99 gives exactly 1.
    auto run = [&](int mode, int f) {
        wt::apply_crossfade(a.data(), b.data(), out.data(), f / 99.0f, f, mode, *ws);
        return out[100];
    };
    // {mode, frame, a + weight of b with a = b = 1}
    struct Case {
        int mode, f;
        float expect;
    };
    // With both inputs at 1, a plain blend reads out as the sum of its weights. In mode 12 the sum
    // is 1 at frame 0, 2 at frame 50 and 1.96 at frame 51, a drop of 1/25 for one frame.
    const Case cases[] = {{12, 50, 2.0f}, {12, 51, 1.96f}, {12, 0, 1.0f},  {13, 25, 2.0f}, {13, 50, 1.0f},
                          {14, 0, 2.0f},  {15, 75, 1.0f},  {2, 99, 1.0f},  {6, 99, 2.0f},  {7, 0, 2.0f},
                          {5, 10, 1.414f}, {10, 10, 0.0f}, {99, 40, 1.0f}, {16, 3, 1.0f},  {18, 3, 1.0f}};
    for (const Case& c : cases) EXPECT_NEAR(run(c.mode, c.f), c.expect, 1e-5) << c.mode << " " << c.f;
}

TEST(WavetableGeneration, GranularCrossPicksWholeGrainsFromTheDraws) {
    Frame a(wt::kFrameSize, 1.0f), b(wt::kFrameSize, -1.0f), out(wt::kFrameSize);
    auto ws = std::make_unique<wt::Workspace>();
    // Returns a copy of the output, so a result kept by the caller survives the next run. Each run
    // also advances the noise state in the workspace.
    auto run = [&](int f) {
        wt::apply_crossfade(a.data(), b.data(), out.data(), f / 99.0f, f, 26, *ws);
        return out;
    };
    ws->noise.s = 12345;
    // At amount 0 each grain must come from the first wave and at amount 1 from the second,
    // whatever was drawn. The ends of the table therefore hold no stray grains.
    for (float x : run(0)) ASSERT_EQ(x, 1.0f);
    for (float x : run(99)) ASSERT_EQ(x, -1.0f);
    ws->noise.s = 777;
    const Frame mid = run(50);
    // A frame is 16 grains of 128 samples. Comparing each sample with the first of its grain shows
    // that a grain is taken whole and never mixed.
    for (int g = 0; g < 16; ++g)
        for (int i = 1; i < 128; ++i) ASSERT_EQ(mid[g * 128 + i], mid[g * 128]);
    // The second wave is -1, so a negative sample marks a grain taken from it. Halfway through the
    // table both sources must appear; the fixed seed makes the count the same on each run.
    int from_w2 = 0;
    for (int g = 0; g < 16; ++g) from_w2 += mid[g * 128] < 0.0f;
    EXPECT_GT(from_w2, 0);
    EXPECT_LT(from_w2, 16);
    // The earlier run moved the generator on, so it must be seeded again for the two results to
    // match.
    ws->noise.s = 777;
    EXPECT_EQ(run(50), mid);  // the same draws, the same grains
}

TEST(WavetableGeneration, StutterAndGlitchTouchOnlyTheirSegments) {
    Frame a(wt::kFrameSize, 0.0f), b(wt::kFrameSize, 1.0f), out(wt::kFrameSize);
    auto ws = std::make_unique<wt::Workspace>();
    wt::apply_crossfade(a.data(), b.data(), out.data(), 1.0f, 99, 24, *ws);
    // The pattern repeats every 408 samples: 204 from the first wave, then 204 from the second.
    // Five periods end at 2040, so the last 8 samples start a new period and come from the first
    // wave.
    for (int i = 0; i < wt::kFrameSize; ++i) ASSERT_EQ(out[i], (i % 408) < 204 ? 0.0f : 1.0f) << i;
    // The glitches are drawn at random, so 39 seeds give the different outcomes many chances to
    // appear.
    for (uint32_t seed = 1; seed < 40; ++seed) {
        ws->noise.s = seed;
        wt::apply_crossfade(b.data(), b.data(), out.data(), 0.5f, 50, 27, *ws);
        for (int n = 0; n < 21; ++n) {
            // Twenty segments of 102 samples end at 2040. The 21st is cut to the 8 samples that
            // remain, and without the min the loop would read past the frame.
            const int end = std::min(102 * n + 102, wt::kFrameSize);
            for (int i = 102 * n + 1; i < end; ++i) ASSERT_EQ(out[i], out[102 * n]);
            // Both inputs are 1, so a segment can only be untouched (1), muted (0) or inverted
            // (-1).
            ASSERT_TRUE(out[102 * n] == 1.0f || out[102 * n] == 0.0f || out[102 * n] == -1.0f);
        }
    }
}

// ---------------------------------------------------------------- oscillator

using test::OscRig;

// Waits for the instance's renderer to finish what is pending.
void settle(TovraWavetableOsc& osc) { ASSERT_TRUE(osc.wait_for_renderer(5000)); }

TEST(TovraWavetable, TablesRenderOffTheRenderThreadAndOncePerChange) {
    test::PolyScope poly(1);
    // Read before the rig is built, so a table rendered on this thread during construction would
    // also show up in the later compares.
    const int before = TovraWavetableOsc::renders_on_this_thread();
    OscRig rig(204, 48000.0f, {{20, 2.0f}});
    auto& osc = rig.as<TovraWavetableOsc>();
    rig.pitch(440.0);
    // Blocks run while the renderer works.
    for (int i = 0; i < 2000 && !osc.table_ready(); ++i) {
        // Blocks keep running while the first table is pending, which is how a real audio thread
        // meets it. The loop is capped, and the settle call after it reports a renderer that never
        // finishes.
        rig.run(64);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    settle(osc);
    rig.skip(256);
    EXPECT_GT(test::peak_abs(rig.run(2048)), 0.1);
    EXPECT_EQ(TovraWavetableOsc::renders_on_this_thread(), before);

    const int count = osc.render_count();
    osc.set_param(8, 17.0f);
    osc.set_param(8, 17.0f);  // the same anchor again
    osc.set_param(8, 17.4f);  // truncates to the same index
    settle(osc);
    rig.run(512);
    // Three calls, one render: only the first changed the truncated anchor index.
    EXPECT_EQ(osc.render_count(), count + 1);
    for (auto [index, value] : std::vector<std::pair<int, float>>{{0, 4}, {1, 3}, {2, 10}, {5, 0.3f}, {6, 0.5f},
                                                                   {7, 0}, {22, 1}, {40, 1}})
        osc.set_param(index, value);
    // Waits even though no render is expected, so one started by mistake would be finished and
    // counted before the check.
    settle(osc);
    EXPECT_EQ(osc.render_count(), count + 1);  // pitch and position never rebuild
    EXPECT_EQ(TovraWavetableOsc::renders_on_this_thread(), before);
}

TEST(TovraWavetable, APendingRenderIsNeverPlayedHalfWritten) {
    // Parameter changes stream in while the render thread plays; every block
    // plays a finished table, so the output stays a normalised table x 0.15.
    test::PolyScope poly(1);
    OscRig rig(204, 48000.0f, {{20, 0.0f}});
    auto& osc = rig.as<TovraWavetableOsc>();
    settle(osc);
    rig.pitch(1000.0);
    for (int round = 0; round < 30; ++round) {
        // Steps through the five anchor parameters 8 to 12 in turn. The values move on by 7 and
        // wrap at 76, so round 10 sets 70 and round 11 sets 1. Nothing waits for the renderer
        // here, so blocks can overlap pending work.
        osc.set_param(8 + round % 5, static_cast<float>((round * 7) % 76));
        const std::vector<float> y = rig.run(256);
        for (float x : y) ASSERT_LE(std::fabs(x), 0.15f * 1.0001f);
    }
    // Compared with 0 and not with an earlier reading, so tests that ran before on this thread are
    // held to the same rule.
    EXPECT_EQ(TovraWavetableOsc::renders_on_this_thread(), 0);
}

// Residual of a block against 0.15 sin(2 pi (phase0 + n f / sr)).
double sine_residual(const std::vector<float>& y, double hz, double sr) {
    // The start phase is fixed at 0 here, so the block passed in must begin exactly at the start
    // of a cycle.
    double worst = 0.0;
    for (size_t n = 0; n < y.size(); ++n)
        worst = std::max(worst, std::fabs(y[n] - 0.15 * std::sin(2.0 * M_PI * hz * n / sr)));
    return worst;
}

TEST(TovraWavetable, WtPosEndsReadOnlyTheirFrame) {
    test::PolyScope poly(1);
    struct Case {
        int sine_anchor;  // the others are squares
        float wt_pos, pos_mod_in;
    };
    // The modulated cases push the position past the end it already sits on: 0 with -0.8 and 1
    // with 0.9 must clamp and keep reading the end frame.
    for (const Case& c : {Case{0, 0.0f, 0.0f}, Case{0, 0.0f, -0.8f}, Case{4, 1.0f, 0.0f}, Case{4, 1.0f, 0.9f}}) {
        SCOPED_TRACE(c.sine_anchor);
        test::Params p = {{20, 0.0f}, {5, c.wt_pos}};
        // Anchor value 0 is the sine and 25 a square. Any share of a neighbouring frame would add
        // square wave to the output and show in the residual.
        for (int k = 0; k < 5; ++k) p.push_back({8 + k, k == c.sine_anchor ? 0.0f : 25.0f});
        OscRig rig(204, 48000.0f, p);
        auto& osc = rig.as<TovraWavetableOsc>();
        settle(osc);
        rig.hold(3, 0.0f);
        // The low level has to be seen for some samples first, otherwise the later 1 would not be
        // a rising edge.
        rig.run(16);
        rig.pitch(375.0);  // 2048 x 375 / 48000 = 16 samples per step: no interpolation error
        rig.hold(4, c.pos_mod_in);
        rig.hold(3, 1.0f);  // retrig: phase 0 at the first frame
        const std::vector<float> y = rig.run(1024);
        EXPECT_LT(sine_residual(y, 375.0, 48000.0), 2e-5);
        EXPECT_FLOAT_EQ(osc.display_position(0), c.wt_pos);
    }
}

TEST(TovraWavetable, RetrigOffKeepsThePhaseRunning) {
    test::PolyScope poly(1);
    for (float retrig : {0.0f, 1.0f}) {
        OscRig rig(204, 48000.0f, {{7, retrig}});
        auto& osc = rig.as<TovraWavetableOsc>();
        settle(osc);
        rig.pitch(1000.0);
        rig.hold(3, 0.0f);
        rig.run(100);
        rig.hold(3, 1.0f);
        rig.run(1);
        // The compare is exact on purpose. After a restart the phase holds one increment, 1000 /
        // 48000, while a free-running phase has also moved through the 100 samples before the
        // edge.
        EXPECT_EQ(osc.phase(0) == 1000.0f / 48000.0f, retrig > 0.5f);
    }
}

TEST(TovraWavetable, NegativePitchModClampsTheFrequencyNotThePhase) {
    test::PolyScope poly(1);
    OscRig rig(204, 48000.0f, {{3, 1.0f}, {7, 0.0f}});
    auto& osc = rig.as<TovraWavetableOsc>();
    settle(osc);
    rig.hold(1, -1.0f);
    rig.skip(48000);  // the smoother settles
    const float p0 = osc.phase(0);
    rig.run(4800);
    // The frequency stops at 0.001 Hz, so 4800 samples move the phase by 0.0001. That is well
    // above the tolerance, so a stuck phase or one running backwards would fail.
    EXPECT_NEAR(osc.phase(0) - p0, 4800 * 0.001 / 48000.0, 1e-6);
}

// ---------------------------------------------------------------- C interface

struct WavetableGraph : ::testing::Test {
    test::RenderHarness h;
    test::smp::TempDir dir;
    static constexpr int kOsc = 1, kDisplay = 2, kOther = 3;

    void SetUp() override {
        h.add(kOsc, 204, 5, 2);
        h.add(kDisplay, 416, 4, 0);
        h.add(kOther, 89, 8, 1);
        // The display finds its table through this connection. The nodes must exist before they
        // are wired, and the graph is published before the first block renders.
        h.wire(kOsc, 1, kDisplay, 0, 1);
        h.publish();
        h.render(256);
    }
};

TEST_F(WavetableGraph, DisplayReadOutGoesThroughTheLink) {
    // Starting values that a correct read-out would not leave behind, so an output the call did
    // not write is noticed.
    std::vector<float> table(wt::kTableSize, 7.0f), pos(16, 7.0f);
    int count = -1, size = -1;
    float wt_pos = -1.0f, pos_mod = -1.0f;
    h.param(kOsc, 5, 0.25f);
    engine_get_wavetable(kDisplay, table.data(), pos.data(), &count, &size, &wt_pos, &pos_mod);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(size, 2048);
    EXPECT_FLOAT_EQ(wt_pos, 0.25f);
    EXPECT_FLOAT_EQ(pos_mod, 1.0f);
    // The default table: W2 is ignored (crossfade 0), W1 is all sines.
    for (int f : {0, 50, 99})
        for (int i = 0; i < wt::kFrameSize; i += 64)
            ASSERT_NEAR(table[f * wt::kFrameSize + i], std::sin(2.0 * M_PI * i / wt::kFrameSize), 1e-5);
    // The oscillator's own id, another type, a missing id: the presets.
    for (int id : {kOsc, kOther, 42}) {
        count = size = -1;
        // Null buffers are allowed and ask for the numbers only. wt_pos and pos_mod still hold the
        // linked display's 0.25 and 1 on the first pass, so the presets must really be written.
        engine_get_wavetable(id, nullptr, nullptr, &count, &size, &wt_pos, &pos_mod);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(wt_pos, 0.5f);
        EXPECT_EQ(pos_mod, 0.0f);
    }
}

TEST_F(WavetableGraph, ExportResults) {
    test::smp::LogCapture log;
    const std::string good = dir / "table.wav";
    // A null path and ids that are not the oscillator give -1, with no file made and nothing
    // logged. The display is refused too, although it can read the table. Failures while writing
    // give -2 and a log line.
    EXPECT_EQ(engine_tlwt_export(kOsc, nullptr), -1);
    EXPECT_EQ(engine_tlwt_export(42, good.c_str()), -1);
    EXPECT_EQ(engine_tlwt_export(kOther, good.c_str()), -1);
    EXPECT_EQ(engine_tlwt_export(kDisplay, good.c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(good));
    EXPECT_TRUE(log.take().empty());

    EXPECT_EQ(engine_tlwt_export(kOsc, (dir / "missing/table.wav").c_str()), -2);
    EXPECT_TRUE(log.contains("Tovra Wavetable [1]: WAV export failed (could not write file).", 3));
    // A target that cannot be replaced (a folder): the complete temporary
    // file is removed again and the folder is untouched.
    std::filesystem::create_directory(dir / "taken.wav");
    EXPECT_EQ(engine_tlwt_export(kOsc, (dir / "taken.wav").c_str()), -2);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.wav"));
    // One entry means that only the folder itself is left; a forgotten temporary file would make
    // it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

    EXPECT_EQ(engine_tlwt_export(kOsc, good.c_str()), 0);
    EXPECT_TRUE(log.contains("Tovra Wavetable [1]: wavetable exported to WAV.", 1));
    // A 44 byte header plus 100 frames x 2048 samples x 2 bytes.
    EXPECT_EQ(std::filesystem::file_size(good), 409644u);
    // Exporting again replaces the file.
    EXPECT_EQ(engine_tlwt_export(kOsc, good.c_str()), 0);
    EXPECT_EQ(std::filesystem::file_size(good), 409644u);
}

TEST(TovraWavetableExport, SampleConversion) {
    // Samples are clamped to -1..1, scaled by 32767 and rounded. 0.5 gives 16383.5, which goes to
    // 16384, and -0.5 goes to -16384, so halves round away from zero.
    const std::pair<float, int> cases[] = {{1.0f, 32767}, {-1.0f, -32767}, {1.5f, 32767}, {-7.0f, -32767},
                                           {0.0f, 0},     {0.5f, 16384},   {-0.5f, -16384}, {1.0f / 32767.0f, 1}};
    for (const auto& [v, expect] : cases) EXPECT_EQ(wavetable_pcm16(v), expect) << v;
}

// Returns only what the command writes to standard output, and an empty string if it cannot be
// started. A command that reports on standard error has to redirect it itself.
std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

TEST_F(WavetableGraph, ExportedFileIsA16BitMonoTable) {
    // A busy table: square and saw anchors, folds and glitches.
    const std::pair<int, float> params[] = {{8, 25}, {9, 17}, {10, 43}, {11, 29}, {12, 41}, {13, 11},
                                            {18, 8}, {19, 22}, {20, 27}, {21, 14}};
    // The export follows with no block or wait in between, so it has to deliver the table for
    // these settings and not the one before them.
    for (const auto& [i, v] : params) h.param(kOsc, i, v);
    const std::string path = dir / "busy.wav";
    ASSERT_EQ(engine_tlwt_export(kOsc, path.c_str()), 0);

    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 409644u);
    // WAV fields are little-endian. The top byte is widened to unsigned before the shift, since a
    // byte of 128 or more shifted by 24 does not fit a signed int.
    auto u32 = [&](int at) { return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24; };
    auto u16 = [&](int at) { return bytes[at] | bytes[at + 1] << 8; };
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes: 409644 - 8 = 409636.
    EXPECT_EQ(u32(4), 409636u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1u);
    EXPECT_EQ(u16(22), 1u);
    EXPECT_EQ(u32(24), 44100u);
    // Bytes per second: 44100 samples x 2 bytes for the one channel.
    EXPECT_EQ(u32(28), 88200u);
    EXPECT_EQ(u16(32), 2u);
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(u32(40), 409600u);

    // The samples are the display table, converted.
    std::vector<float> table(wt::kTableSize);
    int count = 0;
    engine_get_wavetable(kDisplay, table.data(), nullptr, &count, nullptr, nullptr, nullptr);
    ASSERT_EQ(count, 100);
    int full_scale = 0;
    for (int k = 0; k < wt::kTableSize; ++k) {
        // The cast brings the sign back: the stored value 32769 becomes -32767.
        const int16_t s = static_cast<int16_t>(u16(44 + 2 * k));
        ASSERT_NE(s, -32768);
        ASSERT_EQ(s, wavetable_pcm16(table[k])) << k;
        full_scale += (s == 32767 || s == -32767);
    }
    // Each of the 100 frames has at least one sample at its peak, which converts to plus or minus
    // 32767.
    EXPECT_GE(full_scale, 100);  // every frame is normalised to peak 1

    if (std::filesystem::exists("/usr/bin/soxi")) {
        EXPECT_EQ(run_command("/usr/bin/soxi -c '" + path + "'"), "1\n");
        EXPECT_EQ(run_command("/usr/bin/soxi -r '" + path + "'"), "44100\n");
        EXPECT_EQ(run_command("/usr/bin/soxi -s '" + path + "'"), "204800\n");
        EXPECT_EQ(run_command("/usr/bin/soxi -b '" + path + "'"), "16\n");
        EXPECT_NE(run_command("/usr/bin/soxi -e '" + path + "'").find("Signed Integer PCM"), std::string::npos);
    }
    if (std::filesystem::exists("/usr/bin/sox")) {
        // sox prints its statistics on standard error, so the stream is joined to the output that
        // the helper reads.
        const std::string stat = run_command("/usr/bin/sox '" + path + "' -n stat 2>&1");
        const auto at = stat.find("Maximum amplitude:");
        ASSERT_NE(at, std::string::npos) << stat;
        // Both labels are 18 characters long, and stod skips the spaces between the label and the
        // number.
        EXPECT_LE(std::stod(stat.substr(at + 18)), 1.0);
        const auto lo = stat.find("Minimum amplitude:");
        ASSERT_NE(lo, std::string::npos);
        EXPECT_GT(std::stod(stat.substr(lo + 18)), -1.0);  // -32767, never -32768
    }
}

}  // namespace
}  // namespace tovra
