// Vidad Adidavovo: slicing a sample into the table, playback through the
// Catmull-Rom reader and the two shapers, phase restarts, and the shaped
// display copy.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "engine_graph.h"
#include "modules/wavetables/zuvir_shapers.h"
#include "modules/wavetables/zuvir_wavetable_osc.h"
#include "oscillator_test_rig.h"
#include "render_harness.h"
#include "samples/sample_buffer.h"
#include "samples_test_util.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::OscRig;

// Samples are interleaved, one value per channel for each frame. The caller owns the buffer, and
// the oscillator only gets a raw pointer to it, so the buffer must stay alive while it is
// installed.
std::unique_ptr<SampleBuffer> buffer(int frames, int channels, float (*value)(int frame, int channel)) {
    auto b = std::make_unique<SampleBuffer>();
    b->channels = static_cast<uint32_t>(channels);
    b->loaded = true;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) b->data.push_back(value(f, c));
    return b;
}

void install(ZuvirWavetableOsc& osc, SampleBuffer* b) {
    // The pointer is stored before the notification, because the oscillator has to find the new
    // sample in place when it is told about it.
    osc.current_sample.store(b, std::memory_order_release);
    osc.on_sample_loaded();
}

// The ramp repeats every 1999 samples, which does not fit the 2048 sample frame. A slice read from
// the wrong frame, or a resampled one, therefore gives different values.
float ramp(int f, int) { return static_cast<float>(f % 1999) / 1999.0f - 0.5f; }
// The mean of the two channels alternates between 0.6 on even frames and 0.3 on odd ones, so
// reading one channel alone or mixing up the interleaving fails.
float stereo(int f, int c) { return c == 0 ? 0.8f : (f % 2 ? -0.2f : 0.4f); }

TEST(ZuvirWavetable, SlicesTheSampleWithoutResampling) {
    struct Case {
        int frames, channels;
        float (*value)(int, int);
    };
    // Four lengths: exactly one table (100 x 2048), far too short, too long, and short in stereo.
    // A short sample is padded with zeros and a long one is cut at the table's end.
    for (const Case& c : {Case{204800, 1, ramp}, Case{1000, 1, ramp}, Case{300000, 1, ramp}, Case{5000, 2, stereo}}) {
        SCOPED_TRACE(c.frames);
        OscRig rig(429, 48000.0f);
        auto& osc = rig.as<ZuvirWavetableOsc>();
        auto b = buffer(c.frames, c.channels, c.value);
        install(osc, b.get());
        const float* t = osc.slice_table();
        ASSERT_NE(t, nullptr);
        for (int k = 0; k < wt::kTableSize; ++k) {
            float expect = 0.0f;
            if (k < c.frames) {
                for (int ch = 0; ch < c.channels; ++ch) expect += c.value(k, ch);
                expect /= static_cast<float>(c.channels);
            }
            ASSERT_FLOAT_EQ(t[k], expect) << k;
        }
        // The buffer is declared after the rig and so is destroyed first. Clearing the pointer
        // keeps the oscillator from holding a freed buffer in between.
        osc.current_sample.store(nullptr);
    }
}

TEST(ZuvirWavetable, NoSampleOrAFailedLoadIsSilent) {
    test::PolyScope poly(4);
    auto failed = buffer(4096, 1, ramp);
    failed->loaded = false;
    auto good = buffer(204800, 1, ramp);
    // The cast gives both list entries the same type, which the braced list needs.
    for (SampleBuffer* b : {static_cast<SampleBuffer*>(nullptr), failed.get()}) {
        OscRig rig(429, 48000.0f);
        auto& osc = rig.as<ZuvirWavetableOsc>();
        rig.pitch(220.0);
        EXPECT_EQ(test::peak_abs(rig.run(512)), 0.0);  // nothing loaded yet
        install(osc, good.get());
        // Shows that the oscillator is audible with a good sample, so the silence afterwards comes
        // from the replacement and not from a rig that never played.
        EXPECT_GT(test::peak_abs(rig.run(512)), 0.01);
        install(osc, b);
        // The old slices have to be wiped as well, not just muted, since the table is also read
        // for display.
        for (int k = 0; k < wt::kTableSize; ++k) ASSERT_EQ(osc.slice_table()[k], 0.0f);
        for (int v = 0; v < 4; ++v) EXPECT_EQ(test::peak_abs(rig.run(512, 256, v)), 0.0);
        osc.current_sample.store(nullptr);
    }
}

// Every frame one cycle of a sine, except `other` frames that hold a square.
std::unique_ptr<SampleBuffer> sine_frames(int sine_frame) {
    auto b = std::make_unique<SampleBuffer>();
    b->loaded = true;
    b->data.resize(wt::kTableSize);
    for (int f = 0; f < wt::kFrameCount; ++f)
        for (int i = 0; i < wt::kFrameSize; ++i)
            b->data[f * wt::kFrameSize + i] = f == sine_frame ? static_cast<float>(std::sin(2.0 * M_PI * i / wt::kFrameSize))
                                                              : (i < 1024 ? 1.0f : -1.0f);
    return b;
}

double sine_residual(const std::vector<float>& y, double hz, double sr, double start_phase = 0.0) {
    double worst = 0.0;
    for (size_t n = 0; n < y.size(); ++n)
        worst = std::max(worst, std::fabs(y[n] - 0.15 * std::sin(2.0 * M_PI * (start_phase + hz * n / sr))));
    return worst;
}

TEST(ZuvirWavetable, TableEndsReadOnlyTheirFrameAndDepthZeroIsClean) {
    test::PolyScope poly(1);
    struct Case {
        int sine_frame;
        float wt_pos, pos_mod_in;
        test::Params shapers;
        const char* what;
    };
    // Each case must end on the pure sine frame. An input of -0.9 takes position 0.3 below 0 and
    // an input of 1 takes 0.5 above 1, so both clamp. In the last case depth 0.5 with modulation
    // -1 gives -0.5, which clamps to 0 and switches the shaper off.
    const Case cases[] = {
        {0, 0.0f, 0.0f, {{9, 0}}, "WT Pos 0"},
        {0, 0.3f, -0.9f, {{9, 0}}, "WT Pos pushed below 0"},
        {99, 1.0f, 0.0f, {{9, 0}}, "WT Pos 1"},
        {99, 0.5f, 1.0f, {{9, 0}}, "WT Pos pushed above 1"},
        {0, 0.0f, 0.0f, {{9, 14}, {10, 0}, {12, 8}, {13, 0}}, "depth 0"},
        {0, 0.0f, 0.0f, {{9, 14}, {10, 0.5f}, {11, 1}, {12, 19}, {13, 0.5f}, {14, 1}}, "mod -1 clamps depth 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Params p = c.shapers;
        p.push_back({5, c.wt_pos});
        OscRig rig(429, 48000.0f, p);
        auto& osc = rig.as<ZuvirWavetableOsc>();
        auto b = sine_frames(c.sine_frame);
        install(osc, b.get());
        rig.hold(4, c.pos_mod_in);
        rig.hold(5, -1.0f);
        rig.hold(6, -1.0f);
        // One second of audio. The residual is measured from the first sample, so a position or
        // depth still gliding would count as an error.
        rig.skip(48000);  // smoothers settle
        rig.hold(3, 0.0f);
        // One low sample is enough to make the next 1 a rising edge, which restarts the phase at 0
        // for the measured block.
        rig.run(1);
        rig.pitch(375.0);  // 16 table samples per output sample
        rig.hold(3, 1.0f);
        // At 16 table samples per step each read falls on a stored sample, where a Catmull-Rom
        // curve passes through the point itself. What remains is rounding.
        EXPECT_LT(sine_residual(rig.run(1024), 375.0, 48000.0), 1e-4);
        osc.current_sample.store(nullptr);
    }
}

TEST(ZuvirWavetable, RetriggeredVoicesStartAtPhasePlusTheirDraw) {
    test::PolyScope poly(4);
    const double inc = 440.0 / 48000.0;
    for (float random : {0.0f, 1.0f}) {
        OscRig rig(429, 48000.0f, {{7, 0.25f}, {8, random}});
        auto& osc = rig.as<ZuvirWavetableOsc>();
        for (int v = 0; v < 4; ++v) rig.hold(3, 0.0f, v);
        rig.run(100);
        for (int v = 0; v < 4; ++v) rig.hold(3, 1.0f, v);
        // One sample is the shortest run that handles the edge, so the phase has moved on by
        // exactly one increment: 0.25 + 0.00917 = 0.25917.
        rig.run(1);
        for (int v = 0; v < 4; ++v) {
            if (random == 0.0f) EXPECT_NEAR(osc.phase(v), 0.25 + inc, 1e-6) << v;
            // Compares each voice with the ones before it. Voices sharing one draw would start in
            // step and be equal here.
            for (int w = 0; w < v && random > 0.0f; ++w) EXPECT_NE(osc.phase(v), osc.phase(w));
        }
    }
}

TEST(ZuvirWavetable, ANewSampleRestartsThePhasesAtTheNextBlock) {
    test::PolyScope poly(2);
    OscRig rig(429, 48000.0f, {{16, 0.0f}});
    auto& osc = rig.as<ZuvirWavetableOsc>();
    rig.run(777);
    EXPECT_GT(osc.phase(1), 0.01f);
    auto b = buffer(2048, 1, ramp);
    install(osc, b.get());
    EXPECT_GT(osc.phase(1), 0.01f);  // not before the block
    rig.run(1);
    // One increment from 0 after one sample. Voice 1 is checked so that a restart reaching only
    // the first voice fails.
    EXPECT_NEAR(osc.phase(1), 440.0 / 48000.0, 1e-6);
    osc.current_sample.store(nullptr);
}

TEST(ZuvirWavetable, FastApproximationsStayClose) {
    double worst_log = 0.0, worst_tanh = 0.0, worst_exp = 0.0;
    // Multiplying the step spreads the points evenly over the octaves, so tiny and huge inputs are
    // tested as densely as those near 1.
    for (double x = 1e-6; x < 1e6; x *= 1.013) {
        worst_log = std::max(worst_log, std::fabs(dsp_simd::fast_log2(static_cast<float>(x)) - std::log2(x)));
    }
    for (double z = -14.0; z < 14.0; z += 0.0137)
        worst_tanh = std::max(worst_tanh, std::fabs(zuvir::fast_tanh(static_cast<float>(z)) - std::tanh(z)));
    // Measured as a relative error, because 2^y runs from about one millionth to one million over
    // this range and an absolute bound would say little at either end.
    for (double y = -20.0; y < 20.0; y += 0.0173)
        worst_exp = std::max(worst_exp, std::fabs(zuvir::fast2(static_cast<float>(y)) / std::exp2(y) - 1.0));
    EXPECT_LT(worst_log, 2e-6);
    EXPECT_LT(worst_tanh, 5e-6);
    EXPECT_LT(worst_exp, 5e-6);
    // The shapers meet the library forms they stand for.
    for (float x = -1.0f; x <= 1.0f; x += 0.01f) {
        // The reference curves work on the magnitude and put the sign back afterwards. At exactly
        // 0 the sign comes out as -1, which does no harm because the magnitude is 0.
        const float a = std::fabs(x), s = x > 0.0f ? 1.0f : -1.0f;
        ASSERT_NEAR(zuvir::apply_shaper_scalar(x, 1), s * std::log(1.0f + 3.0f * a) / std::log(4.0f), 5e-6) << x;
        ASSERT_NEAR(zuvir::apply_shaper_scalar(x, 2), s * std::expm1(2.5f * a) / std::expm1(2.5f), 5e-6) << x;
        ASSERT_NEAR(zuvir::apply_shaper_scalar(x, 5), s * std::pow(a, 0.7f), 5e-6) << x;
        ASSERT_NEAR(zuvir::apply_shaper_scalar(x, 6), s * std::pow(a, 1.3f), 5e-6) << x;
        ASSERT_NEAR(zuvir::apply_shaper_scalar(x, 7), s * std::pow(a, 2.5f), 5e-6) << x;
        ASSERT_NEAR(zuvir::apply_shaper_scalar(x, 13), std::tanh(5.0f * x), 5e-6) << x;
        // Indices without a shaper must return the input bit for bit, so these use an exact
        // compare.
        for (int index : {0, 25, 40, -2}) ASSERT_EQ(zuvir::apply_shaper_scalar(x, index), x);
    }
    // Adding up steps of 0.01 need not land on exactly 0, so the loop may miss the one input whose
    // logarithm is infinite.
    EXPECT_EQ(zuvir::apply_shaper_scalar(0.0f, 5), 0.0f);
}

// A Vidad node linked to a display in the real graph.
struct ZuvirGraph : ::testing::Test {
    test::RenderHarness h;
    static constexpr int kOsc = 1, kDisplay = 2;
    void SetUp() override {
        h.add(kOsc, 429, 7, 2);
        h.add(kDisplay, 416, 4, 0);
        h.wire(kOsc, 1, kDisplay, 0, 1);
        h.publish();
        h.render(256);
    }
    // The cast is not checked at run time. It holds because SetUp adds kOsc with type 429.
    ZuvirWavetableOsc& osc() { return *static_cast<ZuvirWavetableOsc*>(h.module(kOsc)); }
};

TEST_F(ZuvirGraph, DisplayCopyIsTheShapedTable) {
    test::smp::TempDir dir;
    test::smp::WavImage w;
    w.channels = 2;
    for (int i = 0; i < 3000; ++i) {
        w.frames.push_back(std::sin(i * 0.01f));
        w.frames.push_back(0.5f);
    }
    test::smp::write_bytes(dir / "table.wav", w.bytes());
    h.param(kOsc, 9, 12.0f);   // Tube Soft
    h.param(kOsc, 10, 0.75f);
    h.param(kOsc, 12, 17.0f);  // Quantize Hard
    h.param(kOsc, 13, 0.25f);
    osc().load_file((dir / "table.wav").c_str());
    h.render(256);
    std::vector<float> table(wt::kTableSize, 9.0f);
    int count = 0;
    engine_get_wavetable(kDisplay, table.data(), nullptr, &count, nullptr, nullptr, nullptr);
    ASSERT_EQ(count, 100);
    const float* slices = osc().slice_table();
    for (int k = 0; k < wt::kTableSize; ++k) {
        // The two channels are averaged, and the table is zero from sample 3000 on, where the file
        // ends.
        const float x = k < 3000 ? (std::sin(k * 0.01f) + 0.5f) / 2.0f : 0.0f;
        ASSERT_FLOAT_EQ(slices[k], x) << k;
        // The shapers run in series, each blended in by its depth: 0 keeps the input and 1 gives
        // the fully shaped value. The second works on x1, so swapping the two would change the
        // result.
        const float x1 = x + 0.75f * (zuvir::apply_shaper_scalar(x, 12) - x);
        ASSERT_FLOAT_EQ(table[k], x1 + 0.25f * (zuvir::apply_shaper_scalar(x1, 17) - x1)) << k;
    }
    // A depth change marks the copy stale.
    h.param(kOsc, 10, 0.0f);
    h.param(kOsc, 13, 0.0f);
    engine_get_wavetable(kDisplay, table.data(), nullptr, &count, nullptr, nullptr, nullptr);
    // With both depths at 0 the blends cancel and the copy equals the raw slices. No block runs
    // after the changes, so the read-out itself has to refresh the copy.
    for (int k = 0; k < wt::kTableSize; ++k) ASSERT_FLOAT_EQ(table[k], slices[k]);
    osc().current_sample.store(nullptr);
}

TEST_F(ZuvirGraph, DisplayReadsRaceWithShaperChangesAndLoads) {
    // Run under ThreadSanitizer: the reader shapes while set_param and the
    // render thread change the settings and the table.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<float> table(wt::kTableSize);
        while (!stop.load()) engine_get_wavetable(kDisplay, table.data(), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    auto b = buffer(20000, 1, ramp);
    ZuvirWavetableOsc& m = osc();
    for (int i = 0; i < 40; ++i) {
        engine_set_param(kOsc, 9, static_cast<float>(i % 25));
        engine_set_param(kOsc, 13, 0.1f * (i % 10));
        {
            // Loads are swapped under the audio lock, and the inner scope releases it before the
            // next block renders. Even rounds remove the sample and odd rounds put it back.
            SpinGuard g(g_audio_mutex);
            install(m, i % 2 ? b.get() : nullptr);
        }
        h.render(128);
    }
    stop.store(true);
    // The reader uses stop by reference, so it must finish before the test returns. Destroying a
    // thread that is still joinable would also end the program.
    reader.join();
    SpinGuard g(g_audio_mutex);
    // The buffer dies with the test body while the fixture's engine lives on a little longer, so
    // the oscillator has to let go of it first.
    install(m, nullptr);
}

}  // namespace
}  // namespace tovra
