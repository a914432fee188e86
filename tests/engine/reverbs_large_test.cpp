// Big Reverb, Cloud Reverb and Air Galactic Reverb through the block render:
// stereo spread of a mono source, tail lengths against Size, Cutoff and
// Replace, the Power glide and bypass, sample-rate changes, the output
// guards, non-finite input, Cloud Reverb's seeded channels and its queued
// parameter changes, ring bounds at extreme rates, and denormal-free silence.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cstdlib>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/peer_client.h"
#include "bridge/shm_memory.h"
#include "effects_rig.h"
#include "tovra_api.h"
#include "modules/reverbs/air_galactic.h"
#include "modules/reverbs/big_reverb.h"
#include "modules/reverbs/cloud_channel.h"
#include "modules/reverbs/cloud_reverb.h"
#include "node_factory.h"

namespace tovra {
namespace {

using test::EffectRig;
using test::kTestRates;
using test::rate_name;
using Params = std::vector<std::pair<int, float>>;

constexpr int kBig = 339, kCloud = 338, kGalactic = 340;

const Params kCloudDefaults(std::begin(CloudReverb::kCatalogueDefaults), std::end(CloudReverb::kCatalogueDefaults));

Params with(Params base, const Params& extra) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
}

// A rig with the smoothers snapped to their targets.
EffectRig make(float sr, int type, test::ScriptedSource::Signal s, const Params& p = {}) {
    EffectRig r(sr, type, 2, 2, std::move(s), p);
    r.fx->panic();
    return r;
}

// Renders the rig at a new host rate from now on.
void change_rate(EffectRig& r, float sr) { r.h.set_sample_rate(sr); }

double energy(const std::vector<float>& x, size_t from, size_t to) {
    double s = 0.0;
    for (size_t i = from; i < to && i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
    return s;
}
// Energy of the first difference: the upper part of the spectrum.
double edge_energy(const std::vector<float>& x, size_t from, size_t to) {
    double s = 0.0;
    for (size_t i = std::max<size_t>(from, 1); i < to && i < x.size(); ++i) {
        const double d = static_cast<double>(x[i]) - x[i - 1];
        s += d * d;
    }
    return s;
}
double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

// A 10 ms burst of noise on the given ports from frame 0.
test::ScriptedSource::Signal burst(float sr, bool left = true, bool right = true) {
    const int64_t len = static_cast<int64_t>(0.01f * sr);
    return [len, left, right](int p, int64_t f) {
        if (f >= len || (p == 0 && !left) || (p == 1 && !right)) return 0.0f;
        uint32_t h = static_cast<uint32_t>(f * 2654435761u + 12345u);
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        return 0.5f * (static_cast<float>(h & 0xFFFF) / 32768.0f - 1.0f);
    };
}

bool silent(const std::vector<float>& x, size_t from = 0) {
    for (size_t i = from; i < x.size(); ++i)
        if (x[i] != 0.0f) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Big Reverb

// A source on L only reaches R through the junction, at every rate; the line
// sizes follow the rate (at 48 kHz line 0 is 2761 samples, line 7 2152).
TEST(BigReverb, MonoSourceOnLeftReachesBothOutputs) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r = make(sr, kBig, burst(sr, true, false), {{1, 1.0f}});
        const auto out = r.run_all(static_cast<int64_t>(0.3f * sr), 512);
        const size_t n = out[0].size();
        EXPECT_GT(energy(out[1], 0, n), 0.05 * energy(out[0], 0, n));
        EXPECT_TRUE(test::all_finite(out[0]) && test::all_finite(out[1]));
        if (sr == 48000.0f) {
            const BvImpl& core = static_cast<BigReverb*>(r.fx)->core();
            EXPECT_EQ(core.lines[0].size, 2761);
            EXPECT_EQ(core.lines[7].size, 2152);
        }
    }
}

// With Size 1 the loop is lossless but for the Cutoff low-pass: at the top
// Cutoff the tail barely falls, a low Cutoff shortens it, and Size below 1
// shortens it too.
TEST(BigReverb, WithSizeOneOnlyTheCutoffShortensTheTail) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        auto fall = [&](float size, float cutoff) {
            EffectRig r = make(sr, kBig, burst(sr), {{1, 1.0f}, {2, size}, {3, cutoff}});
            const auto out = r.run(static_cast<int64_t>(1.2f * sr), 1024, 0);
            const size_t a = static_cast<size_t>(0.05f * sr), b = static_cast<size_t>(0.15f * sr);
            const size_t c = static_cast<size_t>(1.0f * sr), d = static_cast<size_t>(1.1f * sr);
            // Broadband and upper-spectrum falls from the early tail to 1 s.
            return std::make_pair(db(energy(out, a, b) / energy(out, c, d)),
                                  db(edge_energy(out, a, b) / edge_energy(out, c, d)));
        };
        const auto open = fall(1.0f, 20000.0f);
        EXPECT_LT(open.first, 10.0) << "a lossless loop but for the low-pass";
        EXPECT_GT(fall(1.0f, 500.0f).second, open.second + 12.0) << "the Cutoff shortens it";
        EXPECT_GT(fall(0.8f, 20000.0f).first, open.first + 20.0) << "Size below 1 shortens it";
    }
}

// NaN and infinite input samples read as 0: the output stays finite and the
// guard never trips.
TEST(BigReverb, NonFiniteInputGivesFiniteOutput) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r = make(sr, kBig, test::hostile(5), {{1, 1.0f}, {2, 1.0f}});
        const auto out = r.run_all(4096, 256);
        EXPECT_TRUE(test::all_finite(out[0]) && test::all_finite(out[1]));
        EXPECT_EQ(static_cast<BigReverb*>(r.fx)->guard_trips(), 0);
    }
}

// Power off glides out over the 15 ms smoother (no step larger than the
// signal's own), the bypass then passes the input exactly, and Power on
// starts from an empty tail.
TEST(BigReverb, PowerToggleGlidesAndReturnsToAnEmptyTail) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        bool quiet = false;
        EffectRig r = make(sr, kBig, [&](int p, int64_t f) { return quiet ? 0.0f : test::wobble(p, f); },
                           {{1, 1.0f}, {2, 0.97f}});
        const int64_t half = static_cast<int64_t>(0.25f * sr);
        auto out = r.run(half, 256, 0);
        r.h.param(EffectRig::kEffect, 0, 0.0f);
        const auto fade = r.run(half, 256, 0);
        out.insert(out.end(), fade.begin(), fade.end());
        float step = 0.0f, own = 0.0f;
        for (size_t i = 1; i < out.size(); ++i) {
            const float s = std::fabs(out[i] - out[i - 1]);
            if (i < static_cast<size_t>(half)) own = std::max(own, s);
            else step = std::max(step, s);
        }
        EXPECT_LE(step, 1.5f * own + 0.01f) << "no click at the switch";
        // Bypassed by now: the output is the input.
        const auto dry = r.run_all(256, 256);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(dry[0][static_cast<size_t>(i)], test::wobble(0, 2 * half + i));
        quiet = true;
        r.h.param(EffectRig::kEffect, 0, 1.0f);
        const auto back = r.run_all(static_cast<int64_t>(0.1f * sr), 256);
        EXPECT_TRUE(silent(back[0]) && silent(back[1])) << "the tail was emptied";
    }
}

// A change of the host rate rebuilds the lines: the tail is gone at once.
TEST(BigReverb, RateChangeEmptiesTheTail) {
    bool quiet = false;
    EffectRig r = make(48000.0f, kBig, [&](int p, int64_t f) { return quiet ? 0.0f : test::wobble(p, f); },
                       {{1, 1.0f}, {2, 1.0f}});
    for (float sr : {44100.0f, 96000.0f, 192000.0f, 48000.0f}) {
        SCOPED_TRACE(rate_name(sr));
        quiet = false;
        r.run(static_cast<int64_t>(0.1f * r.h.sample_rate()), 512);
        quiet = true;
        EXPECT_GT(test::peak_abs(r.run(512, 512, 0), 0, 512), 1e-3f) << "a tail rings";
        change_rate(r, sr);
        const auto out = r.run_all(4096, 512);
        EXPECT_TRUE(silent(out[0]) && silent(out[1]));
    }
}

// Rates above 192 kHz keep every line inside its slot.
TEST(BigReverb, LinesStayInTheirSlotsAboveTheTopRate) {
    for (float sr : {192000.0f, 384000.0f, 768000.0f}) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r = make(sr, kBig, test::wobble, {{1, 1.0f}, {2, 1.0f}, {3, 20.0f}});
        const auto out = r.run_all(20000, 4096);
        const BvImpl& core = static_cast<BigReverb*>(r.fx)->core();
        for (int i = 0; i < BvImpl::kLines; ++i) {
            EXPECT_LE(core.lines[i].size, BvImpl::kSlot[i + 1] - BvImpl::kSlot[i]);
            EXPECT_GE(core.lines[i].ipos, 0);
            EXPECT_LT(core.lines[i].ipos, core.lines[i].size);
        }
        EXPECT_TRUE(test::all_finite(out[0]) && test::all_finite(out[1]));
    }
}

// A runaway output (a huge input here) trips the guard: that sample is dry
// and the tail is emptied.
TEST(BigReverb, GuardPassesTheDryFrameAndEmptiesTheTail) {
    bool spike = false, quiet = false;
    EffectRig r = make(48000.0f, kBig,
                       [&](int p, int64_t f) { return quiet ? 0.0f : spike ? 1000.0f : test::wobble(p, f); },
                       {{1, 0.5f}});
    r.run(4096, 256);
    spike = true;
    const auto hit = r.run_all(1, 1);
    EXPECT_EQ(hit[0][0], 1000.0f);
    EXPECT_EQ(hit[1][0], 1000.0f);
    EXPECT_GE(static_cast<BigReverb*>(r.fx)->guard_trips(), 1);
    spike = false;
    quiet = true;
    const auto after = r.run_all(2048, 256);
    EXPECT_TRUE(silent(after[0]) && silent(after[1]));
}

// ---------------------------------------------------------------------------
// Cloud Reverb

CloudReverb* cloud_of(EffectRig& r) { return static_cast<CloudReverb*>(r.fx); }

// Every modulation amount at 0: Cross Seed 1 draws both channels alike, so
// identical inputs give identical outputs; Cross Seed 0 gives two different
// structures. Early bus, taps and early diffusion on so every seeded part plays.
TEST(CloudReverb, CrossSeedOneMakesBothChannelsAlike) {
    const Params no_mod = {{18, 0}, {26, 0}, {28, 0}, {8, 0}, {10, 1}, {15, 1}, {7, -30}, {9, 0}};
    EffectRig r = make(48000.0f, kCloud, burst(48000.0f), with(kCloudDefaults, no_mod));
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        change_rate(r, sr);
        for (float cross : {1.0f, 0.0f}) {
            r.h.param(EffectRig::kEffect, 41, cross);
            r.fx->panic();
            r.source->rewind();
            const auto out = r.run_all(static_cast<int64_t>(0.15f * sr), 1024);
            ASSERT_GT(energy(out[0], 0, out[0].size()), 1e-3);
            if (cross == 1.0f) {
                EXPECT_EQ(out[0], out[1]);
            } else {
                double diff = 0.0;
                for (size_t i = 0; i < out[0].size(); ++i) diff += std::fabs(out[0][i] - out[1][i]);
                EXPECT_GT(diff, 1e-2);
            }
        }
    }
}

// In Mix 1 feeds both channels the mono average: with the dry bus off, a
// source on L alone and the same source on R alone give the same outputs.
TEST(CloudReverb, InMixOneFeedsBothChannelsTheAverage) {
    bool on_left = true;
    auto src = [&](int p, int64_t f) { return (p == 0) == on_left ? burst(48000.0f)(p, f) : 0.0f; };
    EffectRig r = make(48000.0f, kCloud, src, with(kCloudDefaults, {{4, 1.0f}, {7, -30.0f}, {8, 0.0f}}));
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        change_rate(r, sr);
        std::vector<std::vector<float>> got[2];
        for (int side = 0; side < 2; ++side) {
            on_left = side == 0;
            r.fx->panic();
            r.source->rewind();
            got[side] = r.run_all(static_cast<int64_t>(0.1f * sr), 512);
        }
        ASSERT_GT(energy(got[0][1], 0, got[0][1].size()), 1e-4) << "the right output hears the left input";
        // The modulation phases run on, so the two runs differ slightly in time.
        for (int p = 0; p < 2; ++p) {
            const double a = energy(got[0][p], 0, got[0][p].size()), b = energy(got[1][p], 0, got[1][p].size());
            EXPECT_NEAR(db(a / b), 0.0, 1.0);
        }
    }
}

// Power off passes the dry input exactly; every bus at -30 dB with Power on is silence.
TEST(CloudReverb, PowerOffGivesTheDryInputAndMutedBusesSilence) {
    EffectRig r = make(48000.0f, kCloud, test::wobble, with(kCloudDefaults, {{0, 0.0f}}));
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        change_rate(r, sr);
        r.h.param(EffectRig::kEffect, 0, 0.0f);
        r.fx->panic();
        r.source->rewind();
        const auto out = r.run_all(2048, 512);
        for (int i = 0; i < 2048; ++i) {
            ASSERT_EQ(out[0][static_cast<size_t>(i)], test::wobble(0, i));
            ASSERT_EQ(out[1][static_cast<size_t>(i)], test::wobble(1, i));
        }
    }
    for (const auto& [i, v] : Params{{0, 1.0f}, {7, -30.0f}, {8, -30.0f}, {9, -30.0f}}) r.h.param(EffectRig::kEffect, i, v);
    r.fx->panic();
    const auto out = r.run_all(4096, 512);
    EXPECT_TRUE(silent(out[0]) && silent(out[1]));
}

// A host rate change empties the tail and redraws every delay for the new rate.
TEST(CloudReverb, RateChangeEmptiesTheTailAndRedrawsTheDelays) {
    bool quiet = false;
    EffectRig r = make(48000.0f, kCloud, [&](int p, int64_t f) { return quiet ? 0.0f : test::wobble(p, f); },
                       with(kCloudDefaults, {{7, -30.0f}, {9, 0.0f}}));
    r.run(2048, 512);
    const int32_t at48 = cloud_of(r)->channel(0).line(0).delay.sample_delay;
    for (float sr : {44100.0f, 96000.0f, 192000.0f, 48000.0f}) {
        SCOPED_TRACE(rate_name(sr));
        quiet = false;
        r.run(12000, 512);
        quiet = true;
        EXPECT_GT(test::peak_abs(r.run(512, 512, 0), 0, 512), 1e-4f) << "a tail rings";
        change_rate(r, sr);
        const auto out = r.run_all(1024, 512);
        EXPECT_TRUE(silent(out[0]) && silent(out[1]));
        for (int side = 0; side < 2; ++side) {
            const CsReverbChannel& c = cloud_of(r)->channel(side);
            EXPECT_EQ(c.samplerate(), static_cast<int32_t>(sr));
            if (side == 0) EXPECT_NEAR(c.line(0).delay.sample_delay, at48 * sr / 48000.0, 2.0 * sr / 48000.0);
        }
    }
}

// An output beyond +-50 clears both channels and passes that frame dry.
TEST(CloudReverb, OutputPastFiftyClearsBothChannelsAndPassesTheFrameDry) {
    bool spike = false, quiet = false;
    EffectRig r = make(48000.0f, kCloud,
                       [&](int p, int64_t f) { return quiet ? 0.0f : spike ? 60.0f : test::wobble(p, f); },
                       with(kCloudDefaults, {{7, 0.0f}, {9, 0.0f}}));
    r.run(8192, 512);
    spike = true;
    const auto hit = r.run_all(1, 1);
    EXPECT_EQ(hit[0][0], 60.0f);
    EXPECT_EQ(hit[1][0], 60.0f);
    EXPECT_GE(cloud_of(r)->guard_trips(), 1);
    spike = false;
    quiet = true;
    const auto after = r.run_all(4096, 512);
    EXPECT_TRUE(silent(after[0]) && silent(after[1]));
}

// Channel parameters wait for the next block and arrive in call order; far
// more changes than the queue holds between two blocks lose no final value.
TEST(CloudReverb, ParameterChangesArriveAtTheNextBlockInOrder) {
    EffectRig r = make(48000.0f, kCloud, test::wobble, kCloudDefaults);
    r.run(512, 512);
    CloudReverb* c = cloud_of(r);
    r.h.param(EffectRig::kEffect, 22, 3.0f);
    EXPECT_EQ(c->channel(0).line_count(), 12) << "not before the block";
    r.run(64, 64);
    EXPECT_EQ(c->channel(0).line_count(), 3);
    EXPECT_EQ(c->channel(1).line_count(), 3);
    // 2000 changes: Lines climbs 1..12 over and over, the seeds walk; the
    // last value of each must arrive, and the switch order holds.
    float last_lines = 0.0f, last_seed = 0.0f;
    for (int k = 0; k < 2000; ++k) {
        last_lines = static_cast<float>(1 + k % 12);
        last_seed = static_cast<float>(k % 999);
        r.h.param(EffectRig::kEffect, 22, last_lines);
        r.h.param(EffectRig::kEffect, 44, last_seed);
    }
    r.h.param(EffectRig::kEffect, 10, 1.0f);
    r.h.param(EffectRig::kEffect, 10, 0.0f);
    EXPECT_GT(c->queue_spills(), 0);
    r.run(64, 64);
    for (int side = 0; side < 2; ++side) {
        EXPECT_EQ(c->channel(side).line_count(), static_cast<int32_t>(last_lines));
        EXPECT_EQ(c->channel(side).parameter(43), last_seed);
        EXPECT_EQ(c->channel(side).parameter(9), 0.0);
    }
    // The queue is in use again afterwards.
    r.h.param(EffectRig::kEffect, 22, 5.0f);
    r.run(64, 64);
    EXPECT_EQ(c->channel(0).line_count(), 5);
}

// A block of 2048 frames runs as two chunks and gives the samples of
// 1024-frame blocks (modulation off, so two instances with their different
// phases play alike).
TEST(CloudReverb, BlockOf2048RunsAsTwoChunks) {
    auto render = [](int block) {
        EffectRig r = make(48000.0f, kCloud, test::wobble,
                           with(kCloudDefaults, {{9, 0.0f}, {8, -6.0f}, {10, 1.0f}, {15, 1.0f}, {18, 0.0f}, {26, 0.0f},
                                                 {28, 0.0f}}));
        return r.run_all(6144, block);
    };
    const auto a = render(2048), b = render(1024);
    ASSERT_GT(energy(a[0], 0, a[0].size()), 1.0);
    EXPECT_EQ(a, b);
}

// At 192 and 384 kHz, every length and modulation parameter at both ends of
// its range, with hostile input: every read stays in its ring (the address
// sanitizer build checks each access) and the output stays finite.
TEST(CloudReverb, ExtremeLengthsStayInsideTheRings) {
    const Params top = {{11, 256}, {13, 500}, {14, 1000}, {16, 12}, {17, 100}, {18, 2.5f}, {20, 5}, {22, 12},
                        {24, 8},   {25, 1000}, {26, 2.5f}, {27, 100}, {28, 2.5f}, {29, 60}, {30, 5},
                        {32, 5},   {10, 1},   {15, 1},    {23, 1},   {9, 0},   {8, 0},    {31, 1}, {19, 1}};
    const Params bottom = {{11, 1},  {13, 0}, {14, 10}, {16, 1},  {17, 10},   {18, 0}, {20, 0}, {22, 1},
                           {24, 1},  {25, 20}, {26, 0}, {27, 10}, {28, 0},    {29, 0.05f}, {30, 0}, {32, 0}};
    EffectRig r = make(192000.0f, kCloud, test::hostile(7, 0.5f), with(kCloudDefaults, top));
    for (float sr : {192000.0f, 384000.0f}) {
        for (const Params* p : {&top, &bottom}) {
            SCOPED_TRACE(rate_name(sr) + (p == &top ? " top" : " bottom"));
            change_rate(r, sr);
            for (const auto& [i, v] : *p) r.h.param(EffectRig::kEffect, i, v);
            const auto out = r.run_all(6000, 1000);
            EXPECT_TRUE(test::all_finite(out[0]) && test::all_finite(out[1]));
        }
    }
}

// The building blocks swept through whole modulation cycles at 384 kHz with
// the deepest settings the module can send: every read stays in its ring.
TEST(CloudReverbBlocks, ModulatedReadsStayInsideTheirRings) {
    const int32_t rate = 384000;
    auto ap = std::make_unique<CsModulatedAllpass>();
    ap->sample_delay = cloud::ms_to_count(100.0, rate);
    ap->mod_amount = cloud::ms_to_samples(2.5, rate) * 1.15;
    ap->mod_rate = 1.0 / 4096.0;
    auto dl = std::make_unique<CsModulatedDelay>();
    dl->sample_delay = static_cast<int32_t>(1.5 * cloud::ms_to_count(1000.0, rate));
    dl->mod_amount = cloud::ms_to_samples(2.5, rate);
    dl->mod_rate = 1.0 / 4096.0;
    auto taps = std::make_unique<CsMultitapDelay>();
    taps->count = 256;
    taps->length = cloud::ms_to_samples(1000.0, rate);
    taps->update_taps();
    std::vector<float> x(1024), y(1024);
    for (int b = 0; b < 8; ++b) {
        for (size_t i = 0; i < x.size(); ++i) x[i] = test::wobble(0, b * 1024 + static_cast<int64_t>(i));
        ap->process(x.data(), y.data(), 1024);
        EXPECT_LE(ap->delay_b, CsModulatedAllpass::kRing);
        dl->process(x.data(), y.data(), 1024);
        EXPECT_LE(dl->delay_a + 2, CsModulatedDelay::kRing);
        taps->process(x.data(), y.data(), 1024);
    }
    for (int i = 0; i < CsMultitapDelay::kTaps; ++i) EXPECT_LT(taps->offsets[i], CsMultitapDelay::kRing);
}

// The seeded series: element i blends the run from the seed and the run from
// its complement; the shared phase generator gives every new delay a fresh
// phase within [0.01, 0.99].
TEST(CloudReverbBlocks, SeedSeriesAndPhases) {
    double a[4], b[4], mid[4];
    cloud::seed_series(218, 0.0, 4, a);
    cloud::seed_series(218, 1.0, 4, b);
    cloud::seed_series(218, 0.5, 4, mid);
    uint32_t s = 218u;
    for (int i = 0; i < 4; ++i) {
        s = cloud::lcg_next(s);
        EXPECT_EQ(a[i], s / 4294967296.0);
        EXPECT_DOUBLE_EQ(mid[i], 0.5 * a[i] + 0.5 * b[i]);
    }
    auto first = std::make_unique<CsModulatedDelay>();
    auto second = std::make_unique<CsModulatedDelay>();
    EXPECT_NE(first->phase, second->phase);
    for (double p : {first->phase, second->phase}) {
        EXPECT_GE(p, 0.01);
        EXPECT_LT(p, 0.99);
    }
}

// The flags query builds its own instance and deletes it unrendered: a Cloud
// Reverb added after the query renders sample for sample as one added after
// a plain build and delete, its rings reading zero like any fresh ones.
TEST(CloudReverb, AddedAfterTheFlagsQueryRendersAsAfterABuild) {
    const uint32_t start = g_cs_phase_rng;
    std::vector<std::vector<float>> outputs[2];
    for (int k = 0; k < 2; ++k) {
        g_cs_phase_rng = start;
        if (k == 0)
            delete create_tovra_node(kCloud);
        else
            EXPECT_EQ(engine_get_node_flags(kCloud), 4);
        EffectRig r = make(48000.0f, kCloud, burst(48000.0f), kCloudDefaults);
        outputs[k] = r.run_all(static_cast<int64_t>(0.5f * 48000.0f), 256);
    }
    ASSERT_GT(energy(outputs[0][0], 0, outputs[0][0].size()), 1e-3);
    EXPECT_EQ(outputs[0], outputs[1]);
}

// ---------------------------------------------------------------------------
// Air Galactic Reverb

const GalImpl& galactic_core(EffectRig& r) { return static_cast<AirGalactic*>(r.fx)->core(); }

// Replace 0 freezes the tank: after a burst the tail holds its level; Replace
// 1 gives the shortest tail.
TEST(AirGalactic, ReplaceZeroSustainsAndReplaceOneIsShortest) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        auto fall = [&](float replace) {
            EffectRig r = make(sr, kGalactic, burst(sr), {{1, 1.0f}, {2, 0.5f}});
            r.run(static_cast<int64_t>(0.02f * sr), 512);
            r.h.param(EffectRig::kEffect, 2, replace);
            const auto out = r.run(static_cast<int64_t>(2.0f * sr), 2048, 0);
            const size_t a = static_cast<size_t>(0.5f * sr), b = static_cast<size_t>(0.8f * sr);
            const size_t c = static_cast<size_t>(1.7f * sr), d = static_cast<size_t>(2.0f * sr);
            return db(energy(out, a, b) / energy(out, c, d));
        };
        const double frozen = fall(0.0f), mid = fall(0.5f), shortest = fall(1.0f);
        EXPECT_LT(std::fabs(frozen), 1.5) << "the tank holds";
        EXPECT_GT(mid, frozen + 3.0);
        EXPECT_GT(shortest, mid + 3.0);
    }
}

// Silence into a decayed tank, flush-to-zero and denormals-are-zero off: no
// line, filter or feedback value is ever subnormal.
TEST(AirGalactic, SilenceNeverLeavesSubnormalsInTheTank) {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved & ~(_MM_FLUSH_ZERO_ON | 0x0040u));
    for (float sr : {44100.0f, 192000.0f}) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig r = make(sr, kGalactic, burst(sr), {{2, 1.0f}, {3, 0.0f}});
        r.run(static_cast<int64_t>(4.0f * sr), 4096);
        const GalImpl& core = galactic_core(r);
        auto normal_or_zero = [](double v) { return v == 0.0 || std::fabs(v) >= DBL_MIN; };
        int bad = 0;
        for (const auto& side : core.store)
            for (double v : side) bad += !normal_or_zero(v);
        for (const auto& side : core.feedback)
            for (double v : side) bad += !normal_or_zero(v);
        for (const auto& side : core.points)
            for (double v : side) bad += !normal_or_zero(v);
        for (double v : {core.tone_in[0], core.tone_in[1], core.tone_out[0], core.tone_out[1]})
            bad += !normal_or_zero(v);
        EXPECT_EQ(bad, 0);
        EXPECT_GT(core.steps, 0);
    }
    _mm_setcsr(saved);
}

// The tank steps once every cycle-end samples: 1 to 4 by the rate.
TEST(AirGalactic, TankRunsAtTheReducedRate) {
    const struct {
        float sr;
        int64_t every;
    } cases[] = {{44100.0f, 1}, {48000.0f, 1}, {96000.0f, 2}, {176400.0f, 4}, {192000.0f, 4}, {384000.0f, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(rate_name(c.sr));
        EffectRig r = make(c.sr, kGalactic, test::wobble);
        const int64_t before = galactic_core(r).steps;
        r.run(4096, 512);
        EXPECT_NEAR(static_cast<double>(galactic_core(r).steps - before), 4096.0 / c.every, 1.0);
    }
}

// NaN and infinite input read as 0, for all three reverbs, at every rate.
TEST(LargeReverbs, NonFiniteInputGivesFiniteOutput) {
    for (int type : {kGalactic, kCloud}) {
        EffectRig r = make(48000.0f, type, test::hostile(5), type == kCloud ? kCloudDefaults : Params{});
        for (float sr : kTestRates) {
            SCOPED_TRACE(std::to_string(type) + " " + rate_name(sr));
            change_rate(r, sr);
            const auto out = r.run_all(3000, 256);
            EXPECT_TRUE(test::all_finite(out[0]) && test::all_finite(out[1]));
        }
    }
}

// ---------------------------------------------------------------------------
// Through the DAW bridge: the peer process plays the plug-in and feeds the
// host input, block by block, at each host rate.

// The bridge service maps its blocks once per process: when another suite
// has started it, its folder is used; otherwise one is made here.
class BridgeOnce : public ::testing::Environment {
public:
    void TearDown() override {
        if (!dir().empty()) {
            engine_stop_ipc_server();
            std::system(("rm -rf '" + dir() + "'").c_str());
        }
    }
    static std::string& dir() {
        static std::string d;
        return d;
    }
};
::testing::Environment* const g_bridge_once = ::testing::AddGlobalTestEnvironment(new BridgeOnce);

const std::string& bridge_runtime_dir() {
    static const std::string dir = [] {
        const char* env = std::getenv("XDG_RUNTIME_DIR");
        if (bridge::g_ipc_control.load() != nullptr && env) return std::string(env);
        const std::string d = test::make_runtime_dir("reverbs");
        ::setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
        engine_start_ipc_server();
        BridgeOnce::dir() = d;
        return d;
    }();
    return dir;
}

class LargeReverbsBridge : public ::testing::Test {
protected:
    static constexpr int kIn = 10, kFx = 11, kOut = 3, kBlock = 256, kPulseBlock = 4;

    void SetUp() override {
        bridge_runtime_dir();
        ASSERT_NE(bridge::g_ipc_control.load(), nullptr);
        harness_ = std::make_unique<test::RenderHarness>(48000.0f);
        harness_->add(kIn, 13);
        harness_->add(kOut, 3);
        harness_->publish({kIn, kOut});
        engine_set_power(1);
        engine_set_daw_mode(1);
        peer_ = std::make_unique<test::PeerProcess>(bridge_runtime_dir());
        ASSERT_EQ(peer_->send("attach").str("pipeline"), "1");
        peer_->send("claim 1");
        bool served = false;
        for (int i = 0; i < 3 && !served; ++i) served = peer_->send("block 256 48000 120 0 0 0 300").str("done") == "1";
        ASSERT_TRUE(served);
        peer_->send("drain_out");
    }
    void TearDown() override {
        if (peer_) peer_->send("release 1");
        peer_.reset();
        engine_set_daw_mode(0);
        engine_set_power(0);
        harness_.reset();
    }

    // Puts the reverb of `type` between the host input and the output.
    void use(int type, const Params& params) {
        harness_->remove(kFx);
        harness_->add(kFx, type);
        harness_->wire(kIn, 0, kFx, 0);
        harness_->wire(kIn, 1, kFx, 1);
        harness_->wire(kFx, 0, kOut, 0);
        harness_->wire(kFx, 1, kOut, 1);
        for (const auto& [i, v] : params) harness_->param(kFx, i, v);
        harness_->publish({kIn, kFx, kOut});
    }

    // `seconds` of 256-frame blocks at the host rate, the host input `pulse`
    // ("input ..." arguments) in block kPulseBlock and `bed` in the others.
    std::pair<std::vector<double>, std::vector<double>> run(int rate, double seconds, const std::string& pulse,
                                                            const std::string& bed) {
        // A long time-out: a loaded machine must not turn a late block into a lost one.
        const std::string args = "256 " + std::to_string(rate) + " 120 0 0 0 10000";
        std::vector<double> l, r;
        // The service leaves the first request after a long pause in the
        // heartbeat unanswered (it takes it for a host that reconnects), and
        // rebuilding the reverb on a loaded machine can make that pause: a
        // warm-up block of the bed, not recorded, comes first.
        peer_->send("input " + bed);
        bool warm = false;
        for (int i = 0; i < 3 && !warm; ++i)
            warm = peer_->send("block 256 " + std::to_string(rate) + " 120 0 0 0 300").str("done") == "1";
        if (!warm) {
            ADD_FAILURE() << "the warm-up block at " << rate << " Hz was not served";
            return {l, r};
        }
        peer_->send("drain_out");
        for (int b = 0; b < static_cast<int>(seconds * rate) / kBlock; ++b) {
            peer_->send("input " + (b == kPulseBlock ? pulse : bed));
            const test::PeerReply reply = peer_->send("block " + args);
            if (reply.str("done") != "1") {
                // One lost block fails the case; waiting out the rest would take hours.
                ADD_FAILURE() << "block " << b << " at " << rate << " Hz was not served";
                break;
            }
            const std::vector<double> bl = reply.list("l"), br = reply.list("r");
            l.insert(l.end(), bl.begin(), bl.end());
            r.insert(r.end(), br.begin(), br.end());
        }
        return {l, r};
    }

    std::unique_ptr<test::RenderHarness> harness_;
    std::unique_ptr<test::PeerProcess> peer_;
};

double tail_energy(const std::vector<double>& x, size_t from) {
    double s = 0.0;
    for (size_t i = from; i < x.size(); ++i) s += x[i] * x[i];
    return s;
}
bool finite_all(const std::vector<double>& x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

// A host pulse on the left alone: Big Reverb answers on both sides, Cloud
// Reverb (In Mix 0) and Air Galactic too through their wet paths, all
// finite, after the pulse block; with Power off Cloud Reverb passes the host
// input unchanged.
TEST_F(LargeReverbsBridge, HostPulseThroughEachReverbAtEachRate) {
    const size_t after = static_cast<size_t>((kPulseBlock + 1) * kBlock);
    const struct {
        int type;
        Params params;
    } cases[] = {
        {kBig, {{1, 1.0f}}},
        {kCloud, with(kCloudDefaults, {{4, 0.0f}, {7, -30.0f}, {9, 0.0f}})},
        {kGalactic, {{1, 1.0f}}},
    };
    for (const auto& c : cases) {
        use(c.type, c.params);
        for (const int rate : {44100, 48000, 96000, 192000}) {
            SCOPED_TRACE(std::to_string(c.type) + " at " + std::to_string(rate));
            harness_->module(kFx)->panic();
            const auto [l, r] = run(rate, 0.25, "2 256 0.5 0", "2 256 0 0");
            ASSERT_GT(l.size(), after) << "every block served";
            ASSERT_TRUE(finite_all(l) && finite_all(r));
            EXPECT_GT(tail_energy(l, after), 1e-4) << "the left tail";
            if (c.type != kCloud) EXPECT_GT(tail_energy(r, after), 1e-6) << "the left input reaches the right";
        }
    }
    use(kCloud, with(kCloudDefaults, {{0, 0.0f}}));
    for (const int rate : {44100, 192000}) {
        SCOPED_TRACE(rate);
        harness_->module(kFx)->panic();
        const auto [l, r] = run(rate, 0.05, "2 256 0.5 0.25", "2 256 0.125 0.0625");
        ASSERT_GT(l.size(), static_cast<size_t>(2 * kBlock)) << "every block served";
        // From the third block (the new node wakes on the host input first),
        // the host input times the output stage's fixed gain.
        const double gain = l[2 * kBlock] / 0.125;
        ASSERT_GT(gain, 0.1);
        for (size_t i = 2 * kBlock; i < l.size(); ++i) {
            const bool pulse = i / kBlock == kPulseBlock;
            ASSERT_NEAR(l[i], gain * (pulse ? 0.5 : 0.125), 1e-6) << i;
            ASSERT_NEAR(r[i], gain * (pulse ? 0.25 : 0.0625), 1e-6) << i;
        }
    }
}

// What a ring unit of Cloud Reverb (allpass or delay, in place, as the
// channel runs them) gives for a slow sine with stretches of NaN and
// infinity after its first ring length, in blocks of `block`; cleared in
// the block that holds frame 2 x ring, after the ring has wrapped.
template <class Unit>
std::vector<float> run_probe(Unit& u, int ring, int total, int block) {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    std::vector<float> got, buf(static_cast<size_t>(block));
    for (int t0 = 0; t0 < total; t0 += block) {
        const int n = std::min(block, total - t0);
        if (t0 <= 2 * ring && 2 * ring < t0 + n) u.clear();
        for (int i = 0; i < n; ++i) {
            const int t = t0 + i;
            buf[static_cast<size_t>(i)] =
                t % 9000 < 3 && t > ring ? specials[(t / 9000) % 2] : std::sin(0.0107f * static_cast<float>(t));
        }
        u.process(buf.data(), buf.data(), n);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    return got;
}

void expect_same(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

// Cloud Reverb's modulated allpass runs eight frames at a time where every
// read lies behind the eight writes; each case must give the frame-by-frame
// samples bit for bit: modulated with and without interpolation, unmodulated,
// delays below eight (frame by frame), near the ring's length and 0, a deep
// modulation, a cleared ring filling again, NaN and infinite input stretches,
// in place, and blocks of 7 to 4096 frames.
TEST(CloudReverbAllpass, EightFramesAtATimeMatchFrameByFrame) {
    struct Case {
        const char* name;
        bool modulation, interpolation;
        int32_t delay;
        double mod_amount, mod_rate;
        int block;
    };
    constexpr int32_t kRing = CsModulatedAllpass::kRing;
    const Case cases[] = {
        {"modulated", true, true, 1200, 40.0, 0.0004, 256},
        {"modulated, no interpolation, blocks of 7", true, false, 900, 25.0, 0.001, 7},
        {"modulated, short delay, blocks of 32", true, true, 9, 6.0, 0.003, 32},
        {"modulated, delay below eight", true, true, 5, 2.0, 0.002, 256},
        {"modulated, near the ring's length, blocks of 4096", true, true, kRing - 2, 30.0, 0.0002, 4096},
        {"deep modulation", true, true, 300, 1e6, 0.01, 100},
        {"unmodulated", false, true, 777, 0.0, 0.0, 256},
        {"unmodulated, delay 0", false, true, 0, 0.0, 0.0, 64},
        {"unmodulated, the ring's length, blocks of 7", false, true, kRing, 0.0, 0.0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> got[2];
        for (int form = 0; form < 2; ++form) {
            auto ap = std::make_unique<CsModulatedAllpass>();
            ap->scalar = form == 1;
            ap->phase = 0.3;
            ap->modulation = c.modulation;
            ap->interpolation = c.interpolation;
            ap->sample_delay = c.delay;
            ap->mod_amount = c.mod_amount;
            ap->mod_rate = c.mod_rate;
            ap->feedback = 0.6f;
            ap->update();
            got[form] = run_probe(*ap, kRing, 3 * kRing, c.block);
        }
        expect_same(got[0], got[1]);
    }
}

// Cloud Reverb's modulated delay likewise: every case must give the
// frame-by-frame samples bit for bit, a clear after the ring has wrapped
// (the ring then holds old samples that must read as 0) included.
TEST(CloudReverbDelay, EightFramesAtATimeMatchFrameByFrame) {
    struct Case {
        const char* name;
        int32_t delay;
        double mod_amount, mod_rate;
        int block;
    };
    constexpr int32_t kRing = CsModulatedDelay::kRing;
    const Case cases[] = {
        {"modulated", 1200, 40.0, 0.0004, 256},
        {"modulated, blocks of 7", 4000, 25.0, 0.001, 7},
        {"short delay, blocks of 32", 9, 6.0, 0.003, 32},
        {"delay below eight", 5, 2.0, 0.002, 256},
        {"near the ring's length, blocks of 4096", kRing - 3, 30.0, 0.0002, 4096},
        {"deep modulation", 300, 1e6, 0.01, 100},
        {"unmodulated", 777, 0.0, 0.0, 256},
        // A still read of a whole number of periods plus a fraction: after
        // the clear one period reads its first tap stored and its second not.
        {"still, 800 and a fraction", 800, 0.5, 0.0, 256},
        {"delay 0", 0, 0.0, 0.0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> got[2];
        for (int form = 0; form < 2; ++form) {
            auto d = std::make_unique<CsModulatedDelay>();
            d->scalar = form == 1;
            d->phase = 0.3;
            d->sample_delay = c.delay;
            d->mod_amount = c.mod_amount;
            d->mod_rate = c.mod_rate;
            d->update();
            got[form] = run_probe(*d, kRing, 2 * kRing + 30000, c.block);
        }
        expect_same(got[0], got[1]);
    }
}

// ---------------------------------------------------------------------------
// The vector forms against the plain forms they reproduce

// A burst of noise and a long tail, with parameter changes on the way: the
// output of one form of a reverb, both outlets, the engine-wide seed states
// of the Cloud and Galactic cores put back first so that both forms start
// alike.
struct FormCase {
    const char* name;
    float sr;
    int block;
    Params params;
    // (frame, index, value): a parameter change before that frame's block.
    std::vector<std::tuple<int64_t, int, float>> changes;
    int64_t total;
    // From this frame on, three frames of 200 on both inlets (the output
    // guard trips and empties the ringing tail), then the burst again; -1: none.
    int64_t spike = -1;
};

// Unless Power went off on the way (which empties it), the tail still rings
// in the second half.
void expect_tail(const FormCase& c, const std::vector<std::vector<float>>& out) {
    for (const auto& ch : c.changes)
        if (std::get<1>(ch) == 0) return;
    EXPECT_GT(test::peak_abs(out[1], c.total / 2, c.total), 1e-6f) << "the tail still rings";
}

template <class SetForm>
std::vector<std::vector<float>> render_form(int type, const FormCase& c, SetForm set_form) {
    const uint32_t phase_rng = g_cs_phase_rng;
    const uint64_t fpd = g_ag_fpd_state;
    std::vector<std::vector<float>> got[2];
    for (int form = 0; form < 2; ++form) {
        g_cs_phase_rng = phase_rng;
        g_ag_fpd_state = fpd;
        auto signal = [b = burst(c.sr), at = c.spike](int p, int64_t f) {
            if (at < 0 || f < at) return b(p, f);
            return f < at + 3 ? 200.0f : b(p, f - at - 3);
        };
        EffectRig r = make(c.sr, type, signal, type == kCloud ? with(kCloudDefaults, c.params) : c.params);
        set_form(*r.fx, form == 1);
        int64_t done = 0;
        got[form].resize(2);
        size_t next = 0;
        while (done < c.total) {
            int64_t until = c.total;
            while (next < c.changes.size() && std::get<0>(c.changes[next]) <= done) {
                r.h.param(EffectRig::kEffect, std::get<1>(c.changes[next]), std::get<2>(c.changes[next]));
                ++next;
            }
            if (next < c.changes.size()) until = std::min(until, std::get<0>(c.changes[next]));
            auto part = r.run_all(until - done, c.block);
            for (int p = 0; p < 2; ++p) got[form][p].insert(got[form][p].end(), part[p].begin(), part[p].end());
            done = until;
        }
    }
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE("outlet " + std::to_string(p));
        expect_same(got[0][p], got[1][p]);
    }
    return got[0];
}

// Big Reverb steps its eight lines as eight lanes: each case must give the
// line-by-line samples bit for bit, at every rate, with Size 1 and a moving
// Cutoff and Size, a Power cycle, a guard trip, and blocks of 7 to 4096.
TEST(VectorForms, BigReverbLanesMatchLineByLine) {
    const FormCase cases[] = {
        {"44.1 kHz", 44100.0f, 256, {}, {}, 88200},
        {"48 kHz, Size 1, blocks of 7", 48000.0f, 7, {{2, 1.0f}, {1, 1.0f}}, {}, 96000},
        {"96 kHz, Cutoff and Size move", 96000.0f, 100, {{3, 300.0f}},
         {{20000, 3, 19000.0f}, {50000, 2, 0.9f}, {70000, 3, 2000.0f}}, 192000},
        {"192 kHz, blocks of 4096", 192000.0f, 4096, {{2, 0.99f}}, {}, 192000},
        {"48 kHz, Power off and on", 48000.0f, 256, {}, {{12000, 0, 0.0f}, {30000, 0, 1.0f}}, 60000},
        {"48 kHz, a guard trip", 48000.0f, 64, {{2, 1.0f}}, {}, 96000, 20000},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = render_form(kBig, c, [](Module& m, bool plain) {
            static_cast<BigReverb&>(m).use_plain_lines(plain);
        });
        expect_tail(c, out);
    }
}

// Cloud Reverb's delays and allpasses run eight frames at a time and its
// feedback queues a run at a time: each case must give the frame-by-frame
// samples bit for bit: the catalogue defaults, 12 lines of 8 stages without
// interpolation, taps, pre-delay, early diffusion and every EQ switch on,
// unmodulated late diffusers, a Power cycle and a guard trip right after
// the clears (rings refilling), Size and Decay moves, 44.1 to 192 kHz and
// blocks of 7 to 4096.
TEST(VectorForms, CloudReverbMatchesFrameByFrame) {
    const FormCase cases[] = {
        {"defaults", 48000.0f, 256, {}, {}, 48000},
        {"12 lines of 8 stages, no interpolation, blocks of 7", 44100.0f, 7, {{22, 12}, {24, 8}, {1, 0}}, {}, 44100},
        {"taps, pre-delay, early diffusion, every EQ, blocks of 4096", 48000.0f, 4096,
         {{10, 1}, {13, 20}, {15, 1}, {16, 8}, {18, 2.5f}, {33, 1}, {35, 1}, {3, 1}, {21, 0}}, {}, 48000},
        {"unmodulated late diffusers, 96 kHz", 96000.0f, 100, {{28, 0}, {26, 0}, {22, 5}}, {}, 96000},
        {"Power off and on, Size and Decay move", 48000.0f, 256, {{13, 5}},
         {{10000, 0, 0.0f}, {20000, 0, 1.0f}, {30000, 25, 300.0f}, {40000, 29, 60.0f}}, 60000},
        {"a guard trip, 192 kHz", 192000.0f, 512, {}, {}, 96000, 20000},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out =
            render_form(kCloud, c, [](Module& m, bool plain) { static_cast<CloudReverb&>(m).use_plain_forms(plain); });
        expect_tail(c, out);
    }
}

// Air Galactic's tank runs both sides as two lanes: each case must give the
// side-by-side samples bit for bit, at every cycle end (44.1 to 176.4 kHz),
// with a frozen tank, a moving Bigness, a Power cycle and blocks of 7 to 4096.
TEST(VectorForms, AirGalacticTankMatchesSideBySide) {
    const FormCase cases[] = {
        {"44.1 kHz", 44100.0f, 256, {}, {}, 88200},
        {"96 kHz, blocks of 7", 96000.0f, 7, {{3, 0.9f}}, {}, 96000},
        {"132.3 kHz, Replace 0 after the burst", 132300.0f, 512, {}, {{13230, 2, 0.0f}}, 132300},
        {"176.4 kHz, blocks of 4096", 176400.0f, 4096, {{1, 1.0f}}, {}, 176400},
        {"48 kHz, Bigness and Detune move, Power off and on", 48000.0f, 100, {{5, 0.2f}, {4, 1.0f}},
         {{12000, 5, 1.0f}, {30000, 0, 0.0f}, {40000, 0, 1.0f}, {50000, 5, 0.05f}}, 96000},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = render_form(kGalactic, c, [](Module& m, bool plain) {
            static_cast<AirGalactic&>(m).use_plain_tank(plain);
        });
        expect_tail(c, out);
    }
}

}  // namespace
}  // namespace tovra
