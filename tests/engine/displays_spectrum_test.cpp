// Spectral Display through the real render and the C interface: spectrum
// levels, meters, the scope trigger and both tuners.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "displays_test_rig.h"
#include "modules/displays/spectrum_analyzer.h"
#include "render_harness.h"
#include "tovra_api.h"

namespace tovra {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kSr = 48000.0f;
// Put into output buffers and variables ahead of a query; finding it there afterwards shows that
// the query did not write to that place.
constexpr float kUntouched = 333.0f;

// The phase is computed in double from the frame number itself, so no rounding error builds up
// over a long run.
test::SignalSource::Signal sine(double hz, double amp = 1.0) {
    return [hz, amp](int64_t f) { return static_cast<float>(amp * std::sin(kTwoPi * hz * f / kSr)); };
}

class Spectral : public ::testing::Test {
protected:
    // One source feeds both inlets of node 2, so left and right carry the same signal until a test
    // rewires them. The two blocks at the end move the source on by 512 frames, which is why tests
    // that need a known phase use start() rather than set().
    void SetUp() override {
        engine_set_max_polyphony(1);
        source = new test::SignalSource([](int64_t) { return 0.0f; });
        h.add_module(1, source);
        h.add(2, 406);
        h.wire(1, 0, 2, 0);
        h.wire(1, 0, 2, 1);
        h.publish({1, 2});
        // The render leaves a node's inputs uncleared in the block after its
        // first one; the tests start after that.
        run(2);
    }
    // Parameter 5 picks the display; the tests use 0 for the spectrum, 1 and 2 for the meters, 3
    // for the scope and 5 for the tuner.
    void display(int d) { h.param(2, 5, static_cast<float>(d)); }
    void run(int blocks, int frames = 256) {
        for (int b = 0; b < blocks; ++b) h.render(frames);
    }
    // Begins at -1 so that a query that writes nothing cannot pass for a reading of 0.
    float tuner() {
        float hz = -1.0f;
        engine_get_tuner_freq(2, 0, &hz);
        return hz;
    }
    test::RenderHarness h;
    test::SignalSource* source = nullptr;
};

// The spectrum is filled by render blocks but smoothed by queries: a rise shows in full at the
// next query, a fall only in part.
TEST_F(Spectral, SineOnABinReadsMinusSixDecibelsAndSilenceTheFloor) {
    std::vector<float> left(1200, kUntouched), right(1200, kUntouched);
    run(40);
    for (int quality : {0, 1}) {
        engine_get_spectrum(2, quality, left.data(), right.data());
        // Half the transform length: 2048 points give 1024 bins and 512 points give 256. The entry
        // just past the last bin has to keep its old value.
        const int bins = quality == 1 ? 1024 : 256;
        for (int k = 0; k < bins; ++k) ASSERT_EQ(left[k], -100.0f) << k;
        EXPECT_EQ(left[bins], kUntouched);
        EXPECT_EQ(right[0], kUntouched);  // Mono: the right output is left alone
    }
    // Both tones sit exactly on a bin, 20 * 48000 / 512 = 1875 Hz and 64 * 48000 / 2048 = 1500 Hz,
    // so little leaks into distant bins. A sine of amplitude 1 reads as 0.5, and 20 * log10(0.5) =
    // -6.02 dB.
    for (auto [quality, n, bin] : {std::tuple{0, 512, 20}, std::tuple{1, 2048, 64}}) {
        source->start(sine(bin * kSr / n));
        run(40);
        engine_get_spectrum(2, quality, left.data(), nullptr);
        EXPECT_NEAR(left[bin], -6.02f, 0.05f) << n;
        EXPECT_LT(left[bin + 8], -60.0f) << n;
        EXPECT_LT(left[0], -60.0f) << n;
    }
    // Falls gently: a fifth of the way per query.
    source->set([](int64_t) { return 0.0f; });
    // 10240 frames of silence pass here, yet the level drops by one step only, since a single
    // query follows.
    run(40);
    engine_get_spectrum(2, 1, left.data(), nullptr);
    // One fifth of the 93.98 dB down to the floor is 18.8 dB, so bin 64 reads about -24.8 dB.
    EXPECT_NEAR(left[64], -6.02f + 0.2f * (-100.0f + 6.02f), 0.1f);
}

TEST_F(Spectral, StereoFillsTheRightSpectrumAndModeChangesReset) {
    h.param(2, 7, 1.0f);
    // The right inlet loses the shared source and gets its own, so a tone on the right can be told
    // from silence on the left.
    h.unwire(1, 0, 2, 1);
    auto* right_src = new test::SignalSource(sine(64 * kSr / 2048));
    h.add_module(3, right_src);
    h.wire(3, 0, 2, 1);
    // The new source is listed ahead of the display that reads it.
    h.publish({1, 3, 2});
    run(40);
    std::vector<float> left(1024), right(1024);
    engine_get_spectrum(2, 1, left.data(), right.data());
    EXPECT_EQ(left[64], -100.0f);
    EXPECT_NEAR(right[64], -6.02f, 0.05f);
    display(2);
    run(10);
    float pl = 0, pr = 0, rl = 0, rr = 0;
    engine_get_vu(2, &pl, &pr, &rl, &rr);
    EXPECT_GT(pr, 0.9f);
    h.param(2, 7, 0.0f);  // back to Mono: everything starts again
    h.render(256);
    // All four start from the marker, so the 0 expected on the left must have been written by the
    // query, and the right must be skipped in Mono.
    pl = pr = rl = rr = kUntouched;
    engine_get_vu(2, &pl, &pr, &rl, &rr);
    EXPECT_EQ(pl, 0.0f);
    EXPECT_EQ(pr, kUntouched);
    display(0);
    engine_get_spectrum(2, 1, left.data(), nullptr);
    EXPECT_EQ(left[64], -100.0f);
}

TEST_F(Spectral, MeterReduceIsTakenOnceAndVuFollowsThreeHundredMilliseconds) {
    display(1);
    // One negative spike falls in each block of 256 frames. A reading of +0.75 therefore needs the
    // absolute value, and the 0.1 around it must not win.
    source->set([](int64_t f) { return f % 256 == 7 ? -0.75f : 0.1f; });
    run(2);
    float pl = -1, pr = kUntouched, rl = -1, rr = kUntouched;
    engine_get_vu(2, &pl, &pr, &rl, &rr);
    EXPECT_FLOAT_EQ(pl, 0.75f);
    EXPECT_FLOAT_EQ(rl, 0.75f);
    EXPECT_EQ(pr, kUntouched);
    // No block is rendered since the last query, so the 0 shows that reading the peak also clears
    // it.
    engine_get_vu(2, &pl, &pr, &rl, &rr);
    EXPECT_EQ(pl, 0.0f);

    display(2);
    source->set([](int64_t) { return 1.0f; });
    h.render(256);
    engine_get_vu(2, &pl, &pr, &rl, &rr);
    EXPECT_FLOAT_EQ(pl, 1.0f);
    run(55);  // 56 blocks of 256 = 0.2987 s
    engine_get_vu(2, &pl, &pr, &rl, &rr);
    // The mean square follows the input with a time constant of 0.3 s, starting from 0 at the
    // display change. After 14336 frames it is 1 - exp(-14336 / 14400) = 0.630, and its root is
    // 0.794.
    EXPECT_NEAR(rl, std::sqrt(1.0f - std::exp(-56.0f * 256.0f / (0.3f * kSr))), 1e-3f);
}

TEST_F(Spectral, ScopeTriggerIsAnUpwardCrossingPublishedTwoThousandSamplesLater) {
    display(3);
    const auto signal = sine(110.0);
    source->start(signal);
    // At 110 Hz a period is 436.4 frames. Frame 436 still reads -0.0052, just under the -0.005
    // limit, and frame 437 is positive, so the search ends at 437.
    int crossing = 1;  // the first upward crossing past the hysteresis
    while (!(signal(crossing - 1) < -0.005f && signal(crossing) >= 0.0f)) ++crossing;
    // Keeps the crossing early enough to be over 2000 frames old when the second query comes at
    // 3072.
    ASSERT_LT(crossing, 1024);
    std::vector<float> left(8192), right(8192, kUntouched);
    int index = -1, trigger = -1;
    run(8);  // 2048 samples: the first crossing is not yet published
    engine_get_scope(2, left.data(), right.data(), &index, &trigger);
    EXPECT_EQ(index, 2048);
    EXPECT_EQ(trigger, 0);
    EXPECT_EQ(right[0], kUntouched);
    run(4);
    // A later crossing at frame 873 is by now also more than 2000 frames old, but the trigger
    // still has to name the first one.
    engine_get_scope(2, left.data(), right.data(), &index, &trigger);
    EXPECT_EQ(index, 3072);
    EXPECT_EQ(trigger, crossing);
    EXPECT_LT(left[trigger - 1], 0.0f);
    EXPECT_GE(left[trigger], 0.0f);
    // No expectation follows; the call only has to return when the index pointer is null.
    engine_get_scope(2, left.data(), nullptr, nullptr, &trigger);  // index is required
}

TEST_F(Spectral, FastTunerReadsAfterFourPeriodsAndFallsToZeroAfterASecond) {
    display(5);
    source->start(sine(440.0, 0.5));
    int first = -1;
    // Short blocks narrow down when the first reading appears: `first` is the end of that block,
    // so it is exact to 64 frames. A period of 440 Hz is about 109 frames.
    for (int b = 0; b < 40 && first < 0; ++b) {
        h.render(64);
        if (tuner() > 0.0f) first = (b + 1) * 64;
    }
    EXPECT_GT(first, 4 * 109);
    EXPECT_LT(first, 6 * 109);
    EXPECT_NEAR(tuner(), 440.0f, 15.0f);
    run(20);
    EXPECT_NEAR(tuner(), 440.0f, 1.1f);
    source->set([](int64_t) { return 0.0f; });  // no signal: the reading stays
    // 400 blocks are more than two seconds, so silence alone must not start the one-second
    // timeout.
    run(400);
    EXPECT_NEAR(tuner(), 440.0f, 1.1f);
    source->set([](int64_t) { return 0.3f; });  // signal, but no crossings
    // 180 blocks are 0.96 s and the ten that follow bring it to 1.01 s, which puts the timeout
    // between the two checks. The silent stretch before does not count towards it.
    run(180);
    EXPECT_NEAR(tuner(), 440.0f, 1.1f);
    run(10);
    EXPECT_EQ(tuner(), 0.0f);
}

TEST_F(Spectral, PrecisionTunerReadsAfterOneSnapshotAndSixtyFourBlocks) {
    display(5);
    h.param(2, 6, 1.0f);
    source->start(sine(440.0, 0.5));
    // The reading is due at 72 blocks, 8 and then 64 more, so it must still be 0 at 70.
    run(8 + 62);
    EXPECT_EQ(tuner(), 0.0f);
    run(2);
    EXPECT_NEAR(tuner(), 440.0f, 1.0f);  // the first snapshot is half silence
    run(200);
    EXPECT_NEAR(tuner(), 440.0f, 0.1f);
    source->set([](int64_t) { return 0.0f; });
    run(200);
    EXPECT_NEAR(tuner(), 440.0f, 0.1f);
    // An RMS of about 0.00035 is too weak to measure but is not silence. It clears the reading,
    // while the exact zeros before it left the reading as it was.
    source->start(sine(440.0, 0.0005));  // RMS below 0.001
    run(100);
    EXPECT_EQ(tuner(), 0.0f);
    // Switching the tuner mode clears the reading.
    source->start(sine(440.0, 0.5));
    run(100);
    EXPECT_GT(tuner(), 0.0f);
    // The test runs no block before the next query, so the old reading must not survive until the
    // next render.
    h.param(2, 6, 0.0f);
    EXPECT_EQ(tuner(), 0.0f);
}

TEST_F(Spectral, FreezeHoldsAndPowerOffClears) {
    display(3);
    source->start(sine(100.0));
    run(20);
    h.param(2, 1, 1.0f);
    std::vector<float> a(8192), b(8192), s1(1024), s2(1024);
    int ia, ta, ib, tb;
    engine_get_scope(2, a.data(), nullptr, &ia, &ta);
    engine_get_spectrum(2, 1, s1.data(), nullptr);
    // The source keeps playing, so equal buffers, positions and spectra mean that none of these
    // frames were taken in.
    run(10);
    engine_get_scope(2, b.data(), nullptr, &ib, &tb);
    engine_get_spectrum(2, 1, s2.data(), nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ia, ib);
    EXPECT_EQ(ta, tb);
    EXPECT_EQ(s1, s2);
    // Freeze is released first, so that the clearing below is the work of power off alone.
    h.param(2, 1, 0.0f);
    h.param(2, 0, 0.0f);
    h.render(256);
    engine_get_scope(2, b.data(), nullptr, &ib, &tb);
    EXPECT_EQ(ib, 0);
    EXPECT_EQ(tb, 0);
    for (float v : b) ASSERT_EQ(v, 0.0f);
    engine_get_spectrum(2, 1, s2.data(), nullptr);
    for (float v : s2) ASSERT_EQ(v, -100.0f);
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

// Non-finite input reads as 0 in every display; what the queries return stays finite.
TEST(DisplaysNonFinite, ReadingsStayFinite) {
    test::RenderHarness h;
    engine_set_max_polyphony(2);
    // Three of every four frames are non-finite, and the 0.5 leaves something real to measure.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.5f,
                         -std::numeric_limits<float>::infinity()};
    h.add_module(1, new test::SignalSource([bad](int64_t f) { return bad[f % 4]; }));
    // Nodes 2 to 5 are four copies of type 406, one for each display under test; 6 and 7 are the
    // two other display types.
    for (int id = 2; id <= 7; ++id) h.add(id, id == 7 ? 416 : (id == 6 ? 415 : 406));
    for (int id = 2; id <= 7; ++id) {
        h.wire(1, 0, id, 0);
        h.wire(1, 0, id, 1);
    }
    h.publish({1, 2, 3, 4, 5, 6, 7});
    h.param(2, 7, 1.0f);  // Stereo analyzer
    h.param(3, 5, 1.0f);  // Meter Reduce
    h.param(4, 5, 2.0f);  // Meter VU
    h.param(5, 5, 5.0f);  // Tuner, Fast
    h.param(2, 5, 3.0f);  // Oscilloscope
    // 25600 frames, enough to go round the 8192-entry scope buffer three times.
    for (int b = 0; b < 100; ++b) h.render(256);
    std::vector<float> a(8192), c(8192);
    int i = 0, t = 0;
    auto all_finite = [](const std::vector<float>& v) {
        for (float x : v)
            if (!std::isfinite(x)) return false;
        return true;
    };
    engine_get_scope(2, a.data(), c.data(), &i, &t);
    EXPECT_TRUE(all_finite(a) && all_finite(c));
    engine_get_spectrum(2, 1, a.data(), c.data());
    EXPECT_TRUE(all_finite(a) && all_finite(c));
    engine_get_goniometer(6, a.data(), c.data(), &i);
    EXPECT_TRUE(all_finite(a) && all_finite(c));
    engine_get_stripchart(7, a.data(), &i);
    EXPECT_TRUE(all_finite(a));
    for (int id : {3, 4}) {
        // Starts at zero because a Mono meter leaves its right outputs unwritten.
        float f[4] = {};
        engine_get_vu(id, &f[0], &f[1], &f[2], &f[3]);
        for (float x : f) EXPECT_TRUE(std::isfinite(x)) << id;
    }
    float hz = -1;
    engine_get_tuner_freq(5, 0, &hz);
    EXPECT_TRUE(std::isfinite(hz));
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

// One plan per size, shared; each caller's own aligned buffers.
TEST(RealFftPlans, OnePlanPerSizeRunOnCallerBuffers) {
    // Equal pointers show that the plan is shared. Sizes 1000 and 0 have no plan and give null, so
    // callers must check.
    const RealFft* a = RealFft::get(512);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(RealFft::get(512), a);
    EXPECT_NE(RealFft::get(2048), a);
    EXPECT_EQ(RealFft::get(1000), nullptr);
    EXPECT_EQ(RealFft::get(0), nullptr);
    FftReal in = fft_alloc_real(512);
    // A real transform of 512 points yields 512 / 2 + 1 = 257 complex bins, from the constant part
    // up to half the sample rate.
    FftComplex out = fft_alloc_complex(257);
    for (int i = 0; i < 512; ++i) in[i] = 0.25f + std::cos(6.283185307f * 8.0f * i / 512.0f);
    a->forward(in.get(), out.get());
    // The transform is not scaled: the constant 0.25 sums to 0.25 * 512 = 128, and a cosine of
    // amplitude 1 puts half of 512, 256, in its bin. Eight whole cycles fit the buffer, so bin 9
    // stays empty.
    EXPECT_NEAR(out[0][0], 128.0f, 1e-3f);
    EXPECT_NEAR(out[8][0], 256.0f, 1e-2f);
    EXPECT_NEAR(std::hypot(out[9][0], out[9][1]), 0.0f, 1e-2f);
    EXPECT_NEAR(in[1], 0.25f + std::cos(6.283185307f * 8.0f / 512.0f), 1e-6f);  // input kept
}

}  // namespace
}  // namespace tovra
