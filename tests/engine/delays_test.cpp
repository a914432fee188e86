// Delay Multimode and Dual Delay through the block render: echo positions,
// tempo sync, routing, the characters' loops, the bypass flush, the deferred
// panic, block-size independence and non-finite input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "effects_rig.h"
#include "engine_globals.h"
#include "modules/delays/delay_multimode.h"
#include "modules/delays/dual_delay.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "spectrum_test_util.h"
#include "tests/support/engine/poly_scope.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::EffectRig;
using test::kTestRates;
using test::peak_index;

constexpr int kMultimode = 77;
constexpr int kDual = 259;
constexpr int kMaxDelay = 95996;
using Params = std::vector<std::pair<int, float>>;

using test::peak_abs;
using test::peak_in;
using test::rate_name;
using test::wobble;

// Wet only, no feedback, flat filters: a click comes back as one tap.
const Params kCleanEcho = {{5, 0.0f}, {11, 1.0f}};

// At 120 BPM a synced 1/4 is 500 ms: the echo of a click lands exactly half
// a second of samples later, for either delay (Dual Delay: Sync L).
TEST(DelaysSync, QuarterAt120BpmEchoesHalfASecondLater) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        // 500 ms, or the longest delay where that is shorter (192 kHz).
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(sr / 2), kMaxDelay);
        const int64_t at = 100;
        {
            Params p = kCleanEcho;
            p.push_back({12, 1.0f});
            EffectRig r(sr, kMultimode, 1, 1, test::click_at(at), p);
            const std::vector<float> out = r.run(at + want + 500, 512);
            EXPECT_EQ(peak_index(out, at + 10), at + want);
            if (sr <= 96000.0f) EXPECT_NEAR(out[static_cast<size_t>(at + want)], 1.0f, 0.01f);
        }
        {
            EffectRig r(sr, kDual, 2, 2, test::click_at(at), {{7, 0.0f}, {15, 1.0f}, {3, 1.0f}});
            const auto out = r.run_all(at + want + 500, 512);
            EXPECT_EQ(peak_index(out[0], at + 10), at + want);
        }
    }
}

// A tempo change glides the synced time with the 120 ms smoother; Sync off
// keeps the last synced time; Sync on again jumps.
TEST(DelaysSync, TempoChangeGlidesOver120ms) {
    const float sr = 48000.0f;
    EffectRig r(sr, kMultimode, 1, 1, [](int, int64_t) { return 0.0f; }, {{12, 1.0f}});
    auto* dm = static_cast<DelayMultimode*>(r.fx);
    r.run(480, 480);
    EXPECT_FLOAT_EQ(dm->time_ms(), 500.0f);
    engine_set_bpm(60.0f);
    r.run(static_cast<int64_t>(0.12f * sr), 64);
    const float glide = 500.0f + 500.0f * (1.0f - std::exp(-1.0f));
    EXPECT_NEAR(dm->time_ms(), glide, 3.0f) << "one time constant: 63 % of the way";
    r.run(static_cast<int64_t>(0.6f * sr), 64);
    EXPECT_NEAR(dm->time_ms(), 1000.0f, 5.0f);
    r.run(static_cast<int64_t>(sr), 4096);
    r.h.param(EffectRig::kEffect, 12, 0.0f);
    r.run(4800, 64);
    EXPECT_FLOAT_EQ(dm->time_ms(), 1000.0f) << "Sync off keeps the synced time";
    r.h.param(EffectRig::kEffect, 4, 7.0f);  // 1/2: 2000 ms at 60 BPM
    r.h.param(EffectRig::kEffect, 12, 1.0f);
    r.run(1, 1);
    EXPECT_FLOAT_EQ(dm->time_ms(), 2000.0f) << "Sync on jumps";

    // Dual Delay: each side on its own.
    engine_set_bpm(120.0f);
    EffectRig d(sr, kDual, 2, 2, [](int, int64_t) { return 0.0f; }, {{3, 1.0f}, {6, 0.0f}, {4, 300.0f}});
    auto* dd = static_cast<DualDelay*>(d.fx);
    d.fx->panic();
    d.run(480, 480);
    EXPECT_FLOAT_EQ(dd->time_l_ms(), 500.0f);
    EXPECT_FLOAT_EQ(dd->time_r_ms(), 300.0f);
}

// Ping Pong: a left click returns first on the right after Time L, then on
// the left after a further Time R.
TEST(DelaysDual, PingPongAlternatesSides) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        const int64_t at = 50;
        const int64_t tl = static_cast<int64_t>(0.1f * sr), tr = static_cast<int64_t>(0.15f * sr);
        EffectRig r(sr, kDual, 2, 2, test::click_at(at, 0),
                    {{1, 100.0f}, {4, 150.0f}, {8, 1.0f}, {7, 0.5f}, {15, 1.0f}, {9, 0.3f}});
        r.fx->panic();
        const auto out = r.run_all(at + tl + tr + 200, 1024);
        EXPECT_EQ(peak_index(out[1], at + 1), at + tl) << "first on the right";
        EXPECT_LT(peak_abs(out[0], at + 1, at + tl + tr - 2), 1e-6f) << "nothing on the left before";
        EXPECT_EQ(peak_index(out[0], at + 1), at + tl + tr) << "then on the left";
        // (High Cut 20 kHz is flat up to 96 kHz, its coefficient clamped at 1.)
        if (sr <= 96000.0f)
            EXPECT_NEAR(out[1][static_cast<size_t>(at + tl)], std::tanh(1.0f), 0.02f) << "saturated at Drive 1";
    }
}

// Width 0 gives identical wet sides; Crossfeed 0 at Width 1 never mixes them.
TEST(DelaysDual, WidthAndCrossfeed) {
    auto left_click = test::click_at(20, 0);
    EffectRig narrow(48000.0f, kDual, 2, 2, left_click, {{14, 0.0f}, {15, 1.0f}, {4, 250.0f}});
    narrow.fx->panic();
    const auto n = narrow.run_all(24000, 512);
    EXPECT_EQ(n[0], n[1]);
    EXPECT_GT(peak_abs(n[0], 100, 24000), 0.3f);
    EffectRig apart(48000.0f, kDual, 2, 2, left_click, {{15, 1.0f}, {7, 0.9f}});
    apart.fx->panic();
    const auto a = apart.run_all(96000, 512);
    EXPECT_EQ(peak_abs(a[1], 0, 96000), 0.0f);
}

// Drift 1 lengthens the left time and shortens the right one; they cross
// back half a cycle (a third of a second) later.
TEST(DelaysDual, DriftMovesTheSidesOppositely) {
    const float sr = 48000.0f;
    // Clicks on both sides timed so that their echoes are read a quarter of
    // the 1.5 Hz cycle in (drift sine at +1, where it barely moves).
    const int64_t at = static_cast<int64_t>(sr / 6.0f) - 4800;
    EffectRig r(sr, kDual, 2, 2, [at](int p, int64_t f) { return (p < 2 && f == at) ? 1.0f : 0.0f; },
                {{13, 1.0f}, {7, 0.0f}, {15, 1.0f}, {1, 100.0f}, {4, 100.0f}});
    r.fx->panic();
    const auto out = r.run_all(at + 10000, 512);
    const int64_t l = peak_index(out[0], at + 1) - at;
    const int64_t rr = peak_index(out[1], at + 1) - at;
    EXPECT_NEAR(static_cast<double>(l), 4800.0 + 240.0, 6.0);
    EXPECT_NEAR(static_cast<double>(rr), 4800.0 - 240.0, 6.0);
}

// Each character's loop: Multi-Tap's three taps, Tape's opposite wow in
// Stereo, BBD's noise floor and Shimmer's octave.
TEST(DelaysMultimode, MultiTapTapsAtOneOneAndAHalfAndTwo) {
    const float sr = 48000.0f;
    const Params p = {{2, 3.0f}, {5, 0.0f}, {11, 1.0f}, {8, 0.5f}, {3, 100.0f}};
    EffectRig mono(sr, kMultimode, 1, 1, test::click_at(10), p);
    mono.fx->panic();
    const std::vector<float> m = mono.run(10 + 10000, 1000);
    for (int64_t k : {4800, 7200, 9600})
        EXPECT_EQ(peak_in(m, 10 + k - 100, 10 + k + 100), 10 + k) << k;
    EXPECT_NEAR(m[10 + 4800], 1.0f, 0.01f);
    EXPECT_NEAR(m[10 + 7200], 0.5f, 0.01f);
    EXPECT_NEAR(m[10 + 9600], 0.5f, 0.01f);

    Params sp = p;
    sp.push_back({1, 1.0f});
    EffectRig st(sr, kMultimode, 3, 2, [](int port, int64_t f) { return (port < 2 && f == 10) ? 1.0f : 0.0f; }, sp);
    st.fx->panic();
    const auto s = st.run_all(10 + 10000, 1000);
    EXPECT_NEAR(s[0][10 + 7200], 0.5f, 0.01f);
    EXPECT_LT(std::fabs(s[0][10 + 9600]), 1e-3f);
    EXPECT_LT(std::fabs(s[1][10 + 7200]), 1e-3f);
    EXPECT_NEAR(s[1][10 + 9600], 0.5f, 0.01f);
}

TEST(DelaysMultimode, StereoTapeWowRunsOppositeWays) {
    const float sr = 48000.0f;
    const int64_t at = static_cast<int64_t>(sr / 6.0f) - 4800;  // read with the wow sine near +1
    EffectRig r(sr, kMultimode, 3, 2, [at](int p, int64_t f) { return (p < 2 && f == at) ? 1.0f : 0.0f; },
                {{1, 1.0f}, {2, 4.0f}, {5, 0.0f}, {11, 1.0f}, {9, 1.0f}, {3, 100.0f}});
    r.fx->panic();
    const auto out = r.run_all(at + 10000, 777);
    const double l = static_cast<double>(peak_index(out[0], at + 1) - at);
    const double rr = static_cast<double>(peak_index(out[1], at + 1) - at);
    EXPECT_NEAR(l, 4800.0 + 144.0, 8.0);
    EXPECT_NEAR(rr, 4800.0 - 144.0, 8.0);
}

TEST(DelaysMultimode, BbdNoiseFloorIsFaint) {
    EffectRig r(48000.0f, kMultimode, 1, 1, [](int, int64_t) { return 0.0f; }, {{2, 1.0f}, {11, 1.0f}});
    r.fx->panic();
    const std::vector<float> out = r.run(48000, 512);
    const float level = peak_abs(out, 0, 48000);
    EXPECT_GT(level, 0.0f);
    EXPECT_LT(level, 0.001f);
}

TEST(DelaysMultimode, ShimmerLayerIsAnOctaveUp) {
    const float sr = 48000.0f;
    const double f0 = 440.0;
    EffectRig r(sr, kMultimode, 1, 1,
                [&](int, int64_t f) { return static_cast<float>(0.5 * std::sin(2.0 * M_PI * f0 * f / sr)); },
                {{2, 2.0f}, {5, 0.0f}, {11, 1.0f}, {7, 1.0f}, {3, 20.0f}});
    r.fx->panic();
    const std::vector<float> out = r.run(16384, 512);
    const std::vector<float> tail(out.begin() + 8192, out.end());
    // The half-sine grain windows (23.4 Hz) spread the line a little.
    EXPECT_NEAR(test::peak_frequency(tail, sr), 2.0 * f0, 30.0);
}

// Time is cut to the longest delay; a Time of 0 gives the shortest.
TEST(DelaysMultimode, DelayIsClampedToTheLine) {
    EffectRig r(96000.0f, kMultimode, 1, 1, test::click_at(5), {{5, 0.0f}, {11, 1.0f}, {3, 2000.0f}});
    r.fx->panic();
    EXPECT_EQ(peak_index(r.run(5 + kMaxDelay + 100, 4096), 6), 5 + kMaxDelay);
    EffectRig z(48000.0f, kMultimode, 1, 1, test::click_at(5), {{5, 0.0f}, {11, 1.0f}, {3, 0.0f}});
    z.fx->panic();
    EXPECT_EQ(peak_index(z.run(100, 64), 6), 7);
}

// Feedback beyond the catalogue range is held at 0.99: the loop decays
// exactly as it does at 0.99 instead of running away.
TEST(DelaysMultimode, FeedbackIsClampedBelowOne) {
    for (int type = 0; type < 4; ++type) {
        SCOPED_TRACE(type);
        auto run = [&](float fb) {
            // Multi-Tap at full Spread: its taps sum to 3 before the loop.
            EffectRig r(48000.0f, kMultimode, 1, 1, test::click_at(0),
                        {{2, static_cast<float>(type)}, {5, fb}, {11, 1.0f}, {3, 5.0f}, {7, 0.9f}, {8, 1.0f}});
            r.fx->panic();
            return r.run(48000, 4096);
        };
        const std::vector<float> big = run(4.0f);
        EXPECT_EQ(big, run(0.99f));
        EXPECT_TRUE(test::all_finite(big));
        EXPECT_LT(peak_abs(big, 40000, 48000), 1.0f);
    }
}

// Left bypassed for 192000 frames the flush has overwritten every line, even
// Multi-Tap's 2 x tap: back on, the output is silent.
TEST(DelaysMultimode, BypassedForALineLengthComesBackSilent) {
    for (int type : {0, 2, 3, 4}) {
        SCOPED_TRACE(type);
        bool playing = true;
        EffectRig r(48000.0f, kMultimode, 1, 1, [&](int, int64_t f) { return playing ? wobble(0, f) : 0.0f; },
                    {{2, static_cast<float>(type)}, {5, 0.9f}, {11, 1.0f}, {3, 2000.0f}});
        r.run(96000, 4096);
        playing = false;
        r.h.param(EffectRig::kEffect, 0, 0.0f);
        r.run(6000, 4096);  // the 15 ms fade reaches the bypass within 5000 frames
        r.run(192000, 4096);
        r.h.param(EffectRig::kEffect, 0, 1.0f);
        EXPECT_EQ(peak_abs(r.run(192000, 4096), 0, 192000), 0.0f);
    }
}

// A short bypass only dips: echoes written before it are still in the line
// beyond the flushed stretch.
TEST(DelaysMultimode, ShortBypassKeepsOlderEchoes) {
    bool playing = true;
    EffectRig r(48000.0f, kMultimode, 1, 1, [&](int, int64_t f) { return playing ? wobble(0, f) : 0.0f; },
                {{5, 0.5f}, {11, 1.0f}, {3, 1000.0f}});
    r.run(48000, 512);
    playing = false;
    r.h.param(EffectRig::kEffect, 0, 0.0f);
    r.run(2048, 512);
    r.h.param(EffectRig::kEffect, 0, 1.0f);
    EXPECT_GT(peak_abs(r.run(48000, 512), 0, 48000), 0.05f);
}

// panic (here through engine_panic) empties the lines at the next block:
// nothing stored before it is heard again, at any tap.
TEST(DelaysPanic, PanicClearsTheLinesAtTheNextBlock) {
    struct Case {
        int type;
        Params p;
    };
    const Case cases[] = {
        {kMultimode, {{2, 3.0f}, {5, 0.9f}, {3, 1500.0f}}},
        {kMultimode, {{1, 1.0f}, {2, 2.0f}, {5, 0.9f}, {3, 300.0f}}},
        {kDual, {{7, 0.9f}, {1, 1500.0f}, {4, 700.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        bool playing = true;
        const int ins = c.type == kDual ? 4 : 3;
        EffectRig r(48000.0f, c.type, ins, 2,
                    [&](int p, int64_t f) { return playing && p < 2 ? wobble(p, f) : 0.0f; }, c.p);
        r.run(150000, 4096);
        playing = false;
        engine_panic();
        const auto out = r.run_all(200000, 4096);
        EXPECT_EQ(peak_abs(out[0], 0, 200000), 0.0f);
        EXPECT_EQ(peak_abs(out[1], 0, 200000), 0.0f);
        // And the line is live again: a new click echoes.
        playing = true;
        EXPECT_GT(peak_abs(r.run(100000, 4096), 0, 100000), 0.1f);
    }
}

struct DelayCase {
    const char* name;
    int type, inlets, outlets;
    Params params;
};

const DelayCase kCases[] = {
    {"EchoMono", kMultimode, 2, 1, {{5, 0.7f}, {3, 3.0f}, {15, 0.5f}, {13, 300.0f}, {14, 5000.0f}}},
    {"BbdMono", kMultimode, 2, 1, {{2, 1.0f}, {5, 0.8f}, {3, 2.5f}, {15, 1.0f}}},
    {"ShimmerMono", kMultimode, 2, 1, {{2, 2.0f}, {5, 0.8f}, {3, 4.0f}}},
    {"TapMono", kMultimode, 2, 1, {{2, 3.0f}, {5, 0.6f}, {3, 3.0f}, {15, 0.3f}}},
    {"TapeMono", kMultimode, 2, 1, {{2, 4.0f}, {5, 0.9f}, {3, 3.0f}, {10, 2.0f}}},
    {"EchoStereo", kMultimode, 3, 2, {{1, 1.0f}, {5, 0.7f}, {3, 3.0f}, {15, 0.5f}}},
    {"BbdStereo", kMultimode, 3, 2, {{1, 1.0f}, {2, 1.0f}, {5, 0.8f}, {3, 2.0f}}},
    {"ShimmerStereo", kMultimode, 3, 2, {{1, 1.0f}, {2, 2.0f}, {5, 0.8f}, {3, 4.0f}}},
    {"TapStereo", kMultimode, 3, 2, {{1, 1.0f}, {2, 3.0f}, {5, 0.6f}, {3, 3.0f}}},
    {"TapeStereo", kMultimode, 3, 2, {{1, 1.0f}, {2, 4.0f}, {5, 0.9f}, {3, 3.0f}}},
    {"Dual", kDual, 4, 2, {{1, 2.0f}, {4, 3.0f}, {7, 1.5f}, {9, 0.4f}, {12, 2.0f}, {13, 1.0f}, {16, 0.5f}}},
    {"DualPingPong", kDual, 4, 2, {{1, 3.0f}, {4, 1.0f}, {8, 1.0f}, {14, 0.3f}, {17, 1.0f}}},
};

// Parameters change mid-run so the smoothers glide across block borders;
// each run starts from a panic with the source rewound, so one node serves
// every block size (and a panic that missed some state would show here too).
TEST(DelaysAll, BlockSizeDoesNotChangeTheOutput) {
    for (const DelayCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EffectRig r(48000.0f, c.type, c.inlets, c.outlets, wobble, c.params);
        auto render = [&](int block) {
            for (const auto& [i, v] : c.params) r.h.param(EffectRig::kEffect, i, v);
            r.h.param(EffectRig::kEffect, c.type == kDual ? 1 : 3, 3.0f);
            r.fx->panic();  // engine_panic would also put the voices to sleep for a block
            r.source->rewind();
            auto a = r.run_all(3000, block);
            r.h.param(EffectRig::kEffect, c.type == kDual ? 1 : 3, 1.2f);
            auto b = r.run_all(3000, block);
            for (int p = 0; p < c.outlets; ++p) a[p].insert(a[p].end(), b[p].begin(), b[p].end());
            return a;
        };
        EXPECT_TRUE(test::same_for_block_sizes(render, {1, 13, 1000}));
    }
}

// One node per type and rate runs through every case of the table, with a
// panic between cases, while the input keeps carrying NaN and infinities.
TEST(DelaysAll, NonFiniteInputGivesFiniteOutput) {
    for (float sr : kTestRates)
        for (int type : {kMultimode, kDual}) {
            EffectRig r(sr, type, 4, 2, test::hostile(7, 3.0f));
            for (const DelayCase& c : kCases) {
                if (c.type != type) continue;
                SCOPED_TRACE(std::string(c.name) + " " + rate_name(sr));
                r.h.param(EffectRig::kEffect, 1, 0.0f);
                for (const auto& [i, v] : c.params) r.h.param(EffectRig::kEffect, i, v);
                for (const auto& out : r.run_all(3000, 1024)) ASSERT_TRUE(test::all_finite(out));
                engine_panic();
            }
        }
}

// The longest and shortest delays, driven past both clamps by the time
// inputs, in every character and mode at every rate: every read stays inside
// its line (the sanitizer build checks each line as its own allocation) and
// the output stays finite.
TEST(DelaysAll, ExtremeTimesStayInsideTheLines) {
    auto cv = [](int p, int64_t f) {
        if (p < 2) return wobble(p, f);
        const int64_t k = (f / 97) % 4;  // the time inputs swing hard both ways
        return k == 0 ? 1e30f : (k == 1 ? -1e30f : (k == 2 ? 40.0f : -40.0f));
    };
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig dm(sr, kMultimode, 3, 2, cv, {{15, 1.0f}, {5, 0.9f}});
        for (float mode : {0.0f, 1.0f})
            for (float type : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f})
                for (float time : {2000.0f, 0.0f, 1e9f}) {
                    dm.h.param(EffectRig::kEffect, 1, mode);
                    dm.h.param(EffectRig::kEffect, 2, type);
                    dm.h.param(EffectRig::kEffect, 3, time);
                    if (time == 0.0f) dm.fx->panic();  // reads of a cleared line take the masked path
                    for (const auto& out : dm.run_all(1500, 512)) ASSERT_TRUE(test::all_finite(out));
                }
        EffectRig dd(sr, kDual, 4, 2, cv, {{16, 1.0f}, {17, 1.0f}, {13, 1.0f}, {7, 0.9f}});
        for (float time : {2000.0f, 0.0f, 1e9f}) {
            dd.h.param(EffectRig::kEffect, 1, time);
            dd.h.param(EffectRig::kEffect, 4, 2000.0f - time);
            for (const auto& out : dd.run_all(1500, 512)) ASSERT_TRUE(test::all_finite(out));
        }
    }
}

// Runs of frames take their reads ahead, eight at a time, and share the first
// frame's values while the controls hold still; held controls take one
// frame's values for a whole stretch. The same samples as frame by frame must
// come out of both, bit for bit: every type in Mono and Stereo, three voices
// (one asleep), a Time glide, T-Mod swinging with NaN and infinite stretches,
// delays shorter than a run, a Power fade out and back in, a panic (reads of
// a cleared line), a short glide between held stretches, blocks of 1 to 4096
// frames and three sample rates.
TEST(DelaysMultimode, RunsOfFramesMatchFrameByFrame) {
    struct Case {
        const char* name;
        int type;
        bool stereo;
        float time_ms;  // before the glide to 3 x time_ms
        float depth;
        int block;
        bool steady = false;  // no control moves after the start: frames repeat
        float sr = 48000.0f;
    };
    const Case cases[] = {
        {"echo, mono", DelayMultimode::kEcho, false, 40.0f, 0.0f, 256},
        {"echo, stereo, modulated, blocks of 7", DelayMultimode::kEcho, true, 30.0f, 0.5f, 7},
        {"echo, mono, shorter than a run", DelayMultimode::kEcho, false, 0.5f, 0.3f, 4096},
        {"bbd, stereo, blocks of 32", DelayMultimode::kBbd, true, 25.0f, 0.2f, 32},
        {"shimmer, mono", DelayMultimode::kShimmerType, false, 35.0f, 0.4f, 256},
        {"multi-tap, mono, blocks of 4096", DelayMultimode::kMultiTap, false, 20.0f, 0.6f, 4096},
        {"multi-tap, stereo, blocks of 7", DelayMultimode::kMultiTap, true, 45.0f, 0.0f, 7},
        {"tape, stereo", DelayMultimode::kTape, true, 30.0f, 0.3f, 256},
        {"echo, mono, steady", DelayMultimode::kEcho, false, 40.0f, 0.0f, 256, true},
        {"multi-tap, stereo, steady, blocks of 100", DelayMultimode::kMultiTap, true, 30.0f, 0.3f, 100, true},
        {"bbd, mono, steady, blocks of 4096", DelayMultimode::kBbd, false, 20.0f, 0.5f, 4096, true},
        {"echo, mono, steady, blocks of 64, 44.1 kHz", DelayMultimode::kEcho, false, 30.0f, 0.0f, 64, true, 44100.0f},
        {"echo, mono, blocks of 37, 96 kHz", DelayMultimode::kEcho, false, 25.0f, 0.2f, 37, false, 96000.0f},
        {"multi-tap, mono, blocks of 1", DelayMultimode::kMultiTap, false, 5.0f, 0.3f, 1},
        {"bbd, stereo, steady, blocks of 256, 96 kHz", DelayMultimode::kBbd, true, 15.0f, 0.0f, 256, true, 96000.0f},
        {"tape, mono, steady, blocks of 64", DelayMultimode::kTape, false, 30.0f, 0.0f, 64, true},
    };
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1e30f};
    auto input = [&](int port, int voice, int64_t t, bool stereo) {
        const int cv_port = stereo ? 2 : 1;
        if (port == cv_port) {
            const int64_t seg = t / 1500;
            if (seg % 4 == 3 && voice == 0) return specials[(seg / 4) % 3];
            return seg % 4 == 1 ? std::sin(0.003f * static_cast<float>(t)) : 0.25f * static_cast<float>(voice);
        }
        // Now and then a stretch of NaN, inf or huge input on voice 2.
        const int64_t seg = t / 700;
        if (voice == 2 && seg % 9 == 5) return specials[(seg / 9) % 3];
        return wobble(port + 2 * voice, t);
    };
    constexpr int64_t kTotal = 30000;
    const test::PolyScope poly(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0: held stretches and runs, 1: runs only, 2: frame by frame.
        std::vector<float> got[3];
        for (int form = 0; form < 3; ++form) {
            std::unique_ptr<Module> holder(create_tovra_node(kMultimode));
            auto* dm = static_cast<DelayMultimode*>(holder.get());
            dm->allocate_ports(3, 2);
            for (bool& a : awake_of(*dm)) a = true;
            awake_of(*dm)[1] = false;
            dm->use_runs_when_held(form == 1);
            dm->use_scalar_reads(form == 2);
            dm->set_param(DelayMultimode::kMode, c.stereo ? 1.0f : 0.0f);
            dm->set_param(DelayMultimode::kType, static_cast<float>(c.type));
            dm->set_param(DelayMultimode::kTime, c.time_ms);
            dm->set_param(DelayMultimode::kTimeDepth, c.depth);
            dm->set_param(DelayMultimode::kFeedback, 0.7f);
            dm->set_param(DelayMultimode::kMix, 0.6f);
            const int ports = c.stereo ? 3 : 2;
            for (int64_t t0 = 0; t0 < kTotal; t0 += c.block) {
                const int n = static_cast<int>(std::min<int64_t>(c.block, kTotal - t0));
                auto at = [&](int64_t mark) { return t0 <= mark && mark < t0 + n; };
                if (!c.steady) {
                    if (at(kTotal / 5)) dm->set_param(DelayMultimode::kTime, 3.0f * c.time_ms);
                    if (at(2 * kTotal / 5)) dm->set_param(DelayMultimode::kPower, 0.0f);
                    if (at(kTotal / 2)) dm->set_param(DelayMultimode::kPower, 1.0f);
                    if (at(7 * kTotal / 10)) dm->panic();
                    // Held again after the panic, then a short glide and held again.
                    if (at(4 * kTotal / 5)) dm->set_param(DelayMultimode::kMix, 0.6001f);
                }
                for (int p = 0; p < ports; ++p)
                    for (int v = 0; v < 3; ++v)
                        for (int i = 0; i < n; ++i) dm->in(p, v)[i] = input(p, v, t0 + i, c.stereo);
                dm->process(n, c.sr);
                for (int o = 0; o < ports - 1; ++o)
                    for (int v = 0; v < 3; ++v) got[form].insert(got[form].end(), dm->out(o, v), dm->out(o, v) + n);
            }
        }
        for (int form = 0; form < 2; ++form) {
            ASSERT_EQ(got[form].size(), got[2].size());
            EXPECT_EQ(std::memcmp(got[form].data(), got[2].data(), got[2].size() * sizeof(float)), 0) << form;
        }
    }
}

// The loop filters take fused one-pole steps, which round differently from
// the unfused steps s += (x - s) a they took before: the output stays within
// kFusedTolerance of its peak of the unfused form's, through many trips
// round the loop, for every type in Mono and Stereo, Feedback up to the
// clamp, free, tempo-synced and T-Mod-modulated times, low and high cuts,
// Tone and Color, blocks of 1 to 4096 frames and 44.1 to 96 kHz. Either form
// gives the same samples in blocks of one frame as in the case's blocks.
TEST(DelaysMultimode, FusedLoopFiltersStayCloseToTheUnfusedSteps) {
    constexpr float kFusedTolerance = 1e-5f;
    struct Case {
        const char* name;
        int type;
        bool stereo;
        float time_ms;
        float depth;  // T-Mod swings the time by this many octaves
        float feedback, low_cut, high_cut, tone, color;
        bool synced;  // 1/8T at 137 BPM (151 after the glide) in place of time_ms
        int block;
        float sr;
    };
    const Case cases[] = {
        {"echo, mono, the reference patch", DelayMultimode::kEcho, false, 375.0f, 0.0f, 0.4f, 20.0f, 20000.0f,
         0.5f, 0.5f, false, 256, 48000.0f},
        {"echo, mono, high feedback, tight cuts", DelayMultimode::kEcho, false, 60.0f, 0.0f, 0.99f, 800.0f,
         1500.0f, 0.5f, 0.5f, false, 64, 44100.0f},
        {"echo, stereo, modulated", DelayMultimode::kEcho, true, 45.0f, 0.5f, 0.8f, 120.0f, 6000.0f, 0.5f, 0.5f,
         false, 7, 96000.0f},
        {"echo, mono, synced", DelayMultimode::kEcho, false, 0.0f, 0.0f, 0.7f, 300.0f, 9000.0f, 0.5f, 0.5f, true,
         4096, 48000.0f},
        {"bbd, mono, dark", DelayMultimode::kBbd, false, 80.0f, 0.2f, 0.9f, 50.0f, 20000.0f, 0.0f, 0.5f, false, 1,
         48000.0f},
        {"bbd, stereo, bright, synced", DelayMultimode::kBbd, true, 0.0f, 0.0f, 0.6f, 20.0f, 20000.0f, 1.0f, 0.5f,
         true, 256, 44100.0f},
        {"shimmer, mono", DelayMultimode::kShimmerType, false, 70.0f, 0.0f, 0.8f, 200.0f, 12000.0f, 0.5f, 0.5f,
         false, 64, 48000.0f},
        {"shimmer, stereo, modulated", DelayMultimode::kShimmerType, true, 50.0f, 0.3f, 0.5f, 20.0f, 4000.0f, 0.5f,
         0.5f, false, 7, 96000.0f},
        {"multi-tap, mono", DelayMultimode::kMultiTap, false, 40.0f, 0.0f, 0.99f, 400.0f, 3000.0f, 0.5f, 0.5f,
         false, 4096, 44100.0f},
        {"multi-tap, stereo, modulated", DelayMultimode::kMultiTap, true, 35.0f, 0.4f, 0.7f, 20.0f, 20000.0f, 0.5f,
         0.5f, false, 1, 48000.0f},
        {"tape, mono, dark", DelayMultimode::kTape, false, 90.0f, 0.0f, 0.9f, 100.0f, 20000.0f, 0.5f, 0.0f, false,
         256, 96000.0f},
        {"tape, stereo, bright, synced", DelayMultimode::kTape, true, 0.0f, 0.2f, 0.8f, 20.0f, 20000.0f, 0.5f,
         1.0f, true, 64, 48000.0f},
    };
    constexpr int64_t kTotal = 40000;
    constexpr int64_t kGlideAt = 7 * 4096;
    const test::PolyScope poly(2);
    const float bpm_before = global_bpm.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto render = [&](bool unfused, int block) {
            std::unique_ptr<Module> holder(create_tovra_node(kMultimode));
            auto* dm = static_cast<DelayMultimode*>(holder.get());
            dm->allocate_ports(3, 2);
            for (bool& a : awake_of(*dm)) a = true;
            dm->use_unfused_filters(unfused);
            global_bpm.store(137.0f);
            dm->set_param(DelayMultimode::kMode, c.stereo ? 1.0f : 0.0f);
            dm->set_param(DelayMultimode::kType, static_cast<float>(c.type));
            dm->set_param(DelayMultimode::kTime, c.time_ms);
            dm->set_param(DelayMultimode::kSync, c.synced ? 1.0f : 0.0f);
            dm->set_param(DelayMultimode::kDivision, 15.0f);
            dm->set_param(DelayMultimode::kTimeDepth, c.depth);
            dm->set_param(DelayMultimode::kFeedback, c.feedback);
            dm->set_param(DelayMultimode::kLowCut, c.low_cut);
            dm->set_param(DelayMultimode::kHighCut, c.high_cut);
            dm->set_param(DelayMultimode::kTone, c.tone);
            dm->set_param(DelayMultimode::kColor, c.color);
            dm->set_param(DelayMultimode::kMix, 0.5f);
            const int ports = c.stereo ? 3 : 2;
            std::vector<float> out(static_cast<size_t>(4 * kTotal));  // by outlet, voice, frame
            for (int64_t t0 = 0; t0 < kTotal; t0 += block) {
                const int n = static_cast<int>(std::min<int64_t>(block, kTotal - t0));
                // A glide of the low cut, Feedback and the tempo part way
                // through, at the start of a block for every block size.
                if (t0 == kGlideAt) {
                    global_bpm.store(151.0f);
                    dm->set_param(DelayMultimode::kLowCut, 2.0f * c.low_cut);
                    dm->set_param(DelayMultimode::kFeedback, 0.5f * c.feedback);
                }
                for (int p = 0; p < ports; ++p)
                    for (int v = 0; v < 2; ++v)
                        for (int i = 0; i < n; ++i) {
                            const int64_t t = t0 + i;
                            dm->in(p, v)[i] = p == ports - 1 ? std::sin(0.0021f * static_cast<float>(t + 300 * v))
                                                             : wobble(p + 2 * v, t);
                        }
                dm->process(n, c.sr);
                for (int o = 0; o < ports - 1; ++o)
                    for (int v = 0; v < 2; ++v)
                        std::copy_n(dm->out(o, v), n, out.begin() + (2 * o + v) * kTotal + t0);
            }
            return out;
        };
        const std::vector<float> fused = render(false, c.block);
        const std::vector<float> unfused = render(true, c.block);
        ASSERT_EQ(fused.size(), unfused.size());
        float peak = 0.0f, worst = 0.0f;
        for (size_t i = 0; i < fused.size(); ++i) {
            peak = std::max(peak, std::fabs(unfused[i]));
            worst = std::max(worst, std::fabs(fused[i] - unfused[i]));
        }
        ASSERT_GT(peak, 0.1f);
        EXPECT_LE(worst, kFusedTolerance * peak) << worst / peak;
        EXPECT_GT(worst, 0.0f);  // the forms are not the same arithmetic
        if (c.block != 1) {
            for (bool unfused_form : {false, true}) {
                const std::vector<float> one = render(unfused_form, 1);
                const std::vector<float>& ref = unfused_form ? unfused : fused;
                ASSERT_EQ(one.size(), ref.size());
                EXPECT_EQ(std::memcmp(one.data(), ref.data(), ref.size() * sizeof(float)), 0) << unfused_form;
            }
        }
    }
    global_bpm.store(bpm_before);
}

}  // namespace
}  // namespace tovra
