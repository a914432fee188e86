// Daisy Pitch Shifter, Rururu Granulator Filter and Beat Mechanic, driven
// through the block render (and directly where the grain state shows the
// fault better).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "effects_rig.h"
#include "engine_globals.h"
#include "modules/pitch_time/beat_mechanic.h"
#include "modules/pitch_time/granulator.h"
#include "modules/pitch_time/pitch_shifter.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "spectrum_test_util.h"

namespace tovra {
namespace {

using test::EffectRig;
using test::kTestRates;
using test::rate_name;

constexpr int kPitchShifter = 543;
constexpr int kGranulator = 290;
constexpr int kBeatMechanic = 366;

test::ScriptedSource::Signal sine(double hz, float sr, float amp = 0.5f) {
    return [hz, sr, amp](int, int64_t f) { return amp * static_cast<float>(std::sin(2.0 * M_PI * hz * f / sr)); };
}

std::vector<float> tail(const std::vector<float>& x, size_t from) { return std::vector<float>(x.begin() + from, x.end()); }

// ---------------------------------------------------------------- Pitch Shifter

// The pitch shifter's parameters take effect from the first rendered frame:
// a panic snaps the smoothers to their targets and restarts both shifters.
void start_settled(EffectRig& rig) {
    rig.fx->panic();
    rig.source->rewind();
}

// The share of the power spectrum within +-width Hz of hz.
double band_share(const std::vector<float>& x, float sr, double hz, double width) {
    const std::vector<double> p = test::power_spectrum(x);
    const double bin_hz = sr / static_cast<double>(x.size());
    double in = 0.0, all = 0.0;
    for (size_t k = 1; k < p.size(); ++k) {
        all += p[k];
        if (std::fabs(static_cast<double>(k) * bin_hz - hz) <= width) in += p[k];
    }
    return in / all;
}

// The two windowed taps leave sidebands at the sweep rate around the
// transposed tone (a 500 Hz input lands on 980 and 1020 Hz at Shift +12), so
// the test weighs the energy near the target, not the single strongest bin.
TEST(PitchShifter, OctaveShiftsMoveA500HzSineAtEveryRate) {
    struct Case {
        float shift;
        double want_hz;
    } cases[] = {{12.0f, 1000.0}, {-12.0f, 250.0}, {7.0f, 500.0 * std::pow(2.0, 7.0 / 12.0)}, {0.0f, 500.0}};
    for (float sr : kTestRates) {
        for (const Case& c : cases) {
            SCOPED_TRACE(rate_name(sr) + " shift " + std::to_string(c.shift));
            EffectRig rig(sr, kPitchShifter, 1, 1, sine(500.0, sr), {{2, 1.0f}, {3, c.shift}});
            start_settled(rig);
            const int64_t n = static_cast<int64_t>(sr * 0.6f);
            const std::vector<float> out = rig.run(n, 256);
            ASSERT_TRUE(test::all_finite(out));
            const std::vector<float> steady = tail(out, static_cast<size_t>(sr * 0.1f));
            EXPECT_GT(band_share(steady, sr, c.want_hz, 45.0), 0.9);
            if (c.shift != 0.0f) EXPECT_LT(band_share(steady, sr, 500.0, 45.0), 0.03);
        }
    }
}

TEST(PitchShifter, FractionalShiftsPlayTheWholeSemitone) {
    auto render = [](float shift) {
        EffectRig rig(48000.0f, kPitchShifter, 1, 1, test::wobble, {{2, 1.0f}, {3, shift}});
        start_settled(rig);
        return rig.run(12000, 256);
    };
    EXPECT_EQ(render(1.0f), render(1.9f));
    EXPECT_EQ(render(-1.0f), render(-1.9f));
    EXPECT_NE(render(1.0f), render(2.0f));
    // Any |Shift| below 1 stops the sweep: the taps stand still. A positive
    // one turns the fades round, which swaps the silent tap's delay only.
    EXPECT_EQ(render(-0.5f), render(0.0f));
    EXPECT_EQ(render(0.5f), render(0.0f));
}

// From construction the taps stand at delays 0 and (D - 1) / 2 with windows
// 0 and 1: an impulse comes back once, (D - 1) / 2 samples later.
TEST(PitchShifter, ShiftZeroDelaysByHalfTheWindow) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        const int d = DaisyPitchShifter::window_length(sr);
        EXPECT_EQ(d, static_cast<int>(sr * 0.05f + 0.5f));
        EffectRig rig(sr, kPitchShifter, 1, 1, test::click_at(100), {{2, 1.0f}});
        const std::vector<float> out = rig.run(100 + d, 512);
        const double at = 100 + (d - 1) / 2.0;
        const int64_t peak = test::peak_index(out);
        EXPECT_NEAR(static_cast<double>(peak), at, 0.5);
        EXPECT_GT(std::fabs(out[static_cast<size_t>(peak)]), 0.5f);
    }
    EXPECT_EQ(DaisyPitchShifter::window_length(1.0f), 2);
    EXPECT_EQ(DaisyPitchShifter::window_length(1e9f), DaisyPitchShifter::kLineLength);
}

TEST(PitchShifter, PowerOffReturnsTheInputExactly) {
    for (int stereo : {0, 1}) {
        EffectRig rig(48000.0f, kPitchShifter, 2, 2, test::wobble, {{1, float(stereo)}, {2, 1.0f}, {3, 12.0f}, {4, 1.0f}});
        rig.run(4800, 256);
        rig.h.param(EffectRig::kEffect, 0, 0.0f);
        rig.run(9600, 256);  // the 15 ms fade
        rig.source->rewind();
        const test::Outlets out = rig.run_all(4096, 333);
        for (int i = 0; i < 4096; ++i) ASSERT_EQ(out[0][static_cast<size_t>(i)], test::wobble(0, i)) << i;
        if (stereo)
            for (int i = 0; i < 4096; ++i) ASSERT_EQ(out[1][static_cast<size_t>(i)], test::wobble(1, i)) << i;
    }
}

// Stereo shares Shift and Fun but each side wanders with its own draws; a
// panic, carried out at the next block, starts both shifters afresh.
TEST(PitchShifter, StereoSidesWanderApartAndPanicStartsAfresh) {
    auto same_in = [](int, int64_t f) { return test::wobble(0, f); };
    EffectRig rig(48000.0f, kPitchShifter, 2, 2, same_in, {{1, 1.0f}, {2, 1.0f}, {3, 5.0f}, {4, 1.0f}});
    start_settled(rig);
    const test::Outlets first = rig.run_all(24000, 256);
    EXPECT_NE(first[0], first[1]);
    for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(first[0][i], first[1][i]) << "the sides part at the first wrap";
    rig.fx->panic();
    rig.source->rewind();
    const test::Outlets again = rig.run_all(24000, 256);
    EXPECT_EQ(again[0], first[0]);
    EXPECT_EQ(again[1], first[1]);
}

// A burst of huge input (3e38) is held within range in the line, so the
// reads that cross it stay finite once the input is finite again.
test::ScriptedSource::Signal huge_burst(int64_t frames) {
    return [frames](int p, int64_t f) { return f < frames ? 3.0e38f : test::wobble(p, f); };
}

TEST(PitchShifter, HostileInputGivesFiniteOutput) {
    for (float shift : {-12.0f, 0.0f, 12.0f}) {
        EffectRig rig(44100.0f, kPitchShifter, 2, 2, test::hostile(7), {{1, 1.0f}, {3, shift}, {4, 1.0f}});
        const test::Outlets out = rig.run_all(8000, 200);
        EXPECT_TRUE(test::all_finite(out[0]) && test::all_finite(out[1]));
        EffectRig burst(44100.0f, kPitchShifter, 2, 2, huge_burst(500), {{1, 1.0f}, {3, shift}, {4, 1.0f}});
        burst.run(512, 256);
        const test::Outlets after = burst.run_all(8000, 256);
        EXPECT_TRUE(test::all_finite(after[0]) && test::all_finite(after[1]));
    }
}

// ---------------------------------------------------------------- Granulator

struct DirectGranulator {
    test::PolyScope poly{1};
    std::unique_ptr<RorevaGranulator> g{static_cast<RorevaGranulator*>(create_tovra_node(kGranulator))};
    DirectGranulator() {
        g->allocate_ports(16, 16);
        awake_of(*g)[0] = true;
        rows_of(*g).ext_live[0] = true;
    }
    void feed(float l, float r, int frames) {
        for (int i = 0; i < frames; ++i) {
            g->in(0, 0)[i] = l;
            g->in(1, 0)[i] = r;
        }
    }
};

// The windowed, panned sum (left) the live grains of voice 0 add in the next
// sample on a constant input of 1 (every read gives 1).
double windowed_sum(const RorevaGranulator& g) {
    double sum = 0.0;
    for (int j = 0; j < g.grain_count(0); ++j) {
        const auto& gr = g.grain(0, j);
        const float t = static_cast<float>(gr.phase);
        const double w = t < 0.25f ? 0.5 * (1 - std::cos(4 * M_PI * t))
                                   : (t > 0.75f ? 0.5 * (1 - std::cos(4 * M_PI * (1 - t))) : 1.0);
        sum += w * gr.gain_l;
    }
    return sum;
}

// Power on with Mix 0, and Power off, both return the input exactly; the
// rings record all the while, so grains play what arrived while bypassed.
TEST(Granulator, MixZeroAndPowerOffAreExactAndKeepRecording) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        const int64_t quiet = static_cast<int64_t>(sr * 1.0f);
        auto src = [quiet](int p, int64_t f) { return f < quiet ? test::wobble(p, f) : 0.0f; };
        EffectRig rig(sr, kGranulator, 2, 2, src, {{11, 0.0f}, {6, 300.0f}});
        auto* g = static_cast<RorevaGranulator*>(rig.fx);
        int64_t at = static_cast<int64_t>(sr * 0.3f);
        rig.run(at, 256);  // Mix glides from its construction value
        auto expect_dry = [&](int64_t frames) {
            const test::Outlets out = rig.run_all(frames, 256);
            for (size_t i = 0; i < out[0].size(); ++i)
                for (int p = 0; p < 2; ++p)
                    ASSERT_EQ(out[static_cast<size_t>(p)][i], test::wobble(p, at + static_cast<int64_t>(i))) << i;
            at += frames;
        };
        expect_dry(static_cast<int64_t>(sr * 0.1f));
        rig.h.param(EffectRig::kEffect, 0, 0.0f);
        at += static_cast<int64_t>(sr * 0.2f);
        rig.run(static_cast<int64_t>(sr * 0.2f), 256);  // the fade to bypass
        const uint32_t before = g->write_pos(0);
        expect_dry(quiet - at);
        EXPECT_EQ((g->write_pos(0) - before) & RorevaGranulator::kRingMask,
                  static_cast<uint32_t>(quiet - static_cast<int64_t>(sr * 0.3f) - static_cast<int64_t>(sr * 0.1f) - static_cast<int64_t>(sr * 0.2f)) & RorevaGranulator::kRingMask);
        EXPECT_EQ(g->grain_count(0), 0);
        // Power back on, Mix 1, input now silent: the grains, 300 ms behind,
        // read what the bypassed rings recorded.
        rig.h.param(EffectRig::kEffect, 0, 1.0f);
        rig.h.param(EffectRig::kEffect, 11, 1.0f);
        const std::vector<float> wet = rig.run(static_cast<int64_t>(sr * 0.2f), 256);
        EXPECT_GT(test::peak_abs(wet, 0, static_cast<int64_t>(wet.size())), 0.005f);
        EXPECT_TRUE(test::all_finite(wet));
    }
}

// Rate 50 with HD off: 80 ms grains (up to 8 % longer or shorter), about four
// live at once, and the sum scaled by 1/2. On a constant input every grain
// reads 1, so the output over the windowed, panned sum is the normalisation;
// a grain spawned in a sample starts at window 0 and adds nothing yet.
TEST(Granulator, OverlapNormalisationFollowsRateAndHd) {
    struct Case {
        float rate;
        float hd;
        double grain_s;
        double norm;
    } cases[] = {{50.0f, 0.0f, 0.08, 0.5}, {50.0f, 1.0f, 0.16, 1.0 / std::sqrt(8.0)}, {1.0f, 0.0f, 0.5, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate + c.hd);
        DirectGranulator d;
        const float sr = 48000.0f;
        for (auto [i, v] : std::vector<std::pair<int, float>>{
                 {RorevaGranulator::kMix, 1.0f}, {RorevaGranulator::kRate, c.rate}, {RorevaGranulator::kHdMode, c.hd},
                 {RorevaGranulator::kRateJit, 0.0f}, {RorevaGranulator::kDelayJit, 0.0f}})
            d.g->set_param(i, v);
        d.g->panic();
        d.feed(1.0f, 1.0f, 1);
        std::vector<double> ratios;
        int most = 0;
        for (int n = 0; n < 96000; ++n) {
            const double sum_l = windowed_sum(*d.g);
            for (int j = 0; j < d.g->grain_count(0); ++j) {
                const double len = 1.0 / d.g->grain(0, j).phase_inc;
                ASSERT_GE(len, 0.92 * c.grain_s * sr - 1);
                ASSERT_LE(len, 1.08 * c.grain_s * sr + 1);
            }
            most = std::max(most, d.g->grain_count(0));
            d.g->process(1, sr);
            if (n > 48000 && sum_l > 0.2) ratios.push_back(d.g->out(0, 0)[0] / sum_l);
        }
        ASSERT_FALSE(ratios.empty());
        for (double r : ratios) ASSERT_NEAR(r, c.norm, 2e-4);
        const int overlap = static_cast<int>(std::ceil(c.rate * c.grain_s * 1.08));
        EXPECT_LE(most, std::max(overlap, 1) + 1);
        EXPECT_GE(most, std::max(overlap - 1, 1));
    }
}

// A voice no longer kept alive from upstream fades its wet signal by 60 dB
// in 1.6 s; silent input stops the spawner after 65,535 samples, and one
// audible sample starts it again.
TEST(Granulator, TailFadesAndSilenceStopsSpawning) {
    const float sr = 48000.0f;
    DirectGranulator d;
    d.g->set_param(RorevaGranulator::kMix, 1.0f);
    d.g->set_param(RorevaGranulator::kRateJit, 0.0f);
    d.g->panic();
    d.feed(1.0f, 1.0f, 1);
    for (int n = 0; n < 24000; ++n) d.g->process(1, sr);
    rows_of(*d.g).ext_live[0] = false;
    const double k = std::exp(-6.9077554 / (1.6 * sr));
    for (int n = 1; n <= static_cast<int>(1.6f * sr); ++n) {
        const double sum = windowed_sum(*d.g);
        d.g->process(1, sr);
        if (n % 9600 == 0 || n == static_cast<int>(1.6f * sr)) {
            ASSERT_GT(sum, 0.2);
            EXPECT_NEAR(d.g->out(0, 0)[0] / (0.5 * sum), std::pow(k, n), 2e-3 * std::pow(k, n)) << n;
        }
    }
    EXPECT_NEAR(d.g->out(0, 0)[0] / (0.5 * windowed_sum(*d.g) + 1e-30), 1e-3, 1e-4);

    rows_of(*d.g).ext_live[0] = true;
    d.feed(0.0f, 0.0f, 1);
    int last_busy = -1;
    for (int n = 0; n < 90000; ++n) {
        d.g->process(1, sr);
        if (d.g->grain_count(0) > 0) last_busy = n;
    }
    // The last spawn comes within one grain period of the 65,535th silent
    // sample; its grain lasts at most 86.4 ms.
    EXPECT_GT(last_busy, 65535 - 960);
    EXPECT_LT(last_busy, 65535 + 4147);
    d.feed(0.01f, 0.0f, 1);
    d.g->process(1, sr);
    d.feed(0.0f, 0.0f, 1);
    int spawned_at = -1;
    for (int n = 0; n < 2000 && spawned_at < 0; ++n) {
        d.g->process(1, sr);
        if (d.g->grain_count(0) > 0) spawned_at = n;
    }
    EXPECT_GE(spawned_at, 0);
}

// Every grain stays inside the recorded span for its whole life: at Pitch
// +24 it never overtakes the write point, at -24 it is never overwritten.
TEST(Granulator, GrainsNeverLeaveTheRecordedSpan) {
    struct Case {
        float pitch, delay_ms;
    } cases[] = {{24.0f, 0.0f}, {24.0f, 500.0f}, {-24.0f, 0.0f}, {-24.0f, 500.0f}, {7.0f, 40.0f}};
    for (float sr : kTestRates) {
        for (const Case& c : cases) {
            SCOPED_TRACE(rate_name(sr) + " pitch " + std::to_string(c.pitch) + " delay " + std::to_string(c.delay_ms));
            EffectRig rig(sr, kGranulator, 2, 2, test::wobble,
                          {{11, 1.0f}, {2, c.pitch}, {6, c.delay_ms}, {7, 0.5f}, {5, 0.9f}, {4, 200.0f}});
            auto* g = static_cast<RorevaGranulator*>(rig.fx);
            int seen = 0;
            for (int b = 0; b < static_cast<int>(sr * 0.5f / 64); ++b) {
                rig.run(64, 64);
                const uint32_t w = g->write_pos(0);
                for (int j = 0; j < g->grain_count(0); ++j) {
                    const auto& gr = g->grain(0, j);
                    // Samples behind the newest written one (w - 1) of the
                    // oldest tap of the four-point read.
                    const uint32_t lead = (w - 1u - (static_cast<uint32_t>(gr.pos) + 2u)) & RorevaGranulator::kRingMask;
                    ASSERT_GE(lead, 8u) << "grain " << j << " at " << gr.pos << " write " << w;
                    ASSERT_LE(lead, static_cast<uint32_t>(RorevaGranulator::kRingLength - 16));
                    ++seen;
                }
            }
            EXPECT_GT(seen, 100);
        }
    }
}

// NaN and infinite samples are read as 0 before they are recorded, so no
// grain that crosses them turns the output non-finite.
TEST(Granulator, NonFiniteInputNeverReachesTheRings) {
    EffectRig rig(48000.0f, kGranulator, 5, 2, test::hostile(97), {{11, 1.0f}, {6, 30.0f}, {4, 300.0f}, {8, 1.0f}, {10, 1.0f}});
    const test::Outlets out = rig.run_all(48000, 256);
    EXPECT_TRUE(test::all_finite(out[0]) && test::all_finite(out[1]));
    EXPECT_GT(test::peak_abs(out[0], 0, 48000), 0.01f);
    EffectRig burst(48000.0f, kGranulator, 2, 2, huge_burst(500), {{11, 1.0f}, {6, 5.0f}, {4, 300.0f}});
    burst.run(512, 256);
    const test::Outlets after = burst.run_all(48000, 256);
    EXPECT_TRUE(test::all_finite(after[0]) && test::all_finite(after[1]));
}

// A panic (carried out at the next block) empties every ring at once: with
// silent input the grains that follow read only zeros.
TEST(Granulator, PanicEmptiesTheRings) {
    const int64_t loud = 24000;
    auto src = [loud](int p, int64_t f) { return f < loud ? test::wobble(p, f) : 0.0f; };
    for (bool panic : {false, true}) {
        EffectRig rig(48000.0f, kGranulator, 2, 2, src, {{11, 1.0f}, {6, 200.0f}});
        rig.run(loud, 256);
        if (panic) rig.fx->panic();
        const std::vector<float> after = rig.run(24000, 256);
        const float level = test::peak_abs(after, 0, 24000);
        if (panic) EXPECT_EQ(level, 0.0f);
        else EXPECT_GT(level, 0.05f);
    }
}

TEST(Granulator, VoicesDrawTheirOwnGrains) {
    test::PolyScope poly(2);
    std::unique_ptr<Module> g(create_tovra_node(kGranulator));
    g->allocate_ports(16, 16);
    for (int v = 0; v < 2; ++v) {
        awake_of(*g)[v] = true;
        rows_of(*g).ext_live[v] = true;
    }
    g->set_param(RorevaGranulator::kMix, 1.0f);
    g->set_param(RorevaGranulator::kPitchJit, 1.0f);
    std::vector<float> a, b;
    for (int blk = 0; blk < 100; ++blk) {
        for (int v = 0; v < 2; ++v)
            for (int i = 0; i < 256; ++i) g->in(0, v)[i] = g->in(1, v)[i] = test::wobble(0, blk * 256 + i);
        g->process(256, 48000.0f);
        a.insert(a.end(), g->out(0, 0), g->out(0, 0) + 256);
        b.insert(b.end(), g->out(0, 1), g->out(0, 1) + 256);
    }
    EXPECT_NE(a, b);
}

// ---------------------------------------------------------------- Beat Mechanic

// The transport at 120 BPM, playing from beat 0 once the rig is built.
struct TransportScope {
    // Lets the smoothers reach their targets with the transport stopped, then
    // starts it at beat 0 with the source at frame 0.
    explicit TransportScope(EffectRig& rig) {
        g_transport_playing.store(false);
        rig.run(9600, 256);
        rig.source->rewind();
        global_bpm.store(120.0f);
        g_transport_beat_position.store(0.0);
        g_transport_playing.store(true);
    }
    ~TransportScope() {
        g_transport_playing.store(false);
        g_transport_beat_position.store(0.0);
    }
};

// A signal that never repeats and is never 0.
inline float marker(int p, int64_t f) { return 0.5f + 0.4f * test::wobble(p, f); }

// Interval 1/4, Grid 1/16, Gate 4 (one beat), Chance 1, Mix Mode Gate.
const std::vector<std::pair<int, float>> kStutterOnBeats = {{1, 4.0f}, {3, 9.0f}, {8, 4.0f}, {7, 1.0f}, {15, 2.0f}};

// In Gate mode each beat is silent while its first sixteenth is captured,
// then that slice repeats every sixteenth until the next beat.
// The boundary falls on the beat's sample, or next to it where the
// per-sample beat sum rounds: the capture start of beat k is the candidate
// whose silence and repeats match.
TEST(BeatMechanic, GrabsEachBeatAndRepeatsTheSliceOnTheGrid) {
    for (float sr : kTestRates) {
        SCOPED_TRACE(rate_name(sr));
        EffectRig rig(sr, kBeatMechanic, 2, 2, marker, kStutterOnBeats);
        TransportScope transport(rig);
        const int64_t beat = static_cast<int64_t>(sr / 2);
        const int64_t slice = static_cast<int64_t>(std::floor(0.25 / (2.0 / sr) + 0.5));
        const test::Outlets out = rig.run_all(3 * beat, 256);
        auto matches = [&](int64_t c, int64_t end) {
            for (int64_t j = 0; j < slice; ++j)
                if (out[0][static_cast<size_t>(c + j)] != 0.0f) return false;
            for (int64_t n = c + slice; n < end; ++n) {
                const int64_t src = c + (n - c) % slice;
                if (out[0][static_cast<size_t>(n)] != marker(0, src) || out[1][static_cast<size_t>(n)] != marker(1, src))
                    return false;
            }
            return true;
        };
        for (int64_t k = 0; k < 3; ++k) {
            const int64_t end = (k + 1) * beat - 2;
            const bool hit = matches(k * beat, end) || (k > 0 && matches(k * beat - 1, end)) || matches(k * beat + 1, end);
            EXPECT_TRUE(hit) << "beat " << k;
        }
    }
}

TEST(BeatMechanic, ChanceZeroNeverFires) {
    for (int mix_mode : {0, 2}) {
        auto params = kStutterOnBeats;
        params.push_back({7, 0.0f});
        params.push_back({15, float(mix_mode)});
        EffectRig rig(48000.0f, kBeatMechanic, 2, 2, marker, params);
        TransportScope transport(rig);
        const std::vector<float> out = rig.run(96000, 256);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], mix_mode == 0 ? marker(0, static_cast<int64_t>(i)) : 0.0f) << i;
        EXPECT_EQ(static_cast<BeatMechanic*>(rig.fx)->stutter_state(), BeatMechanic::kIdle);
    }
}

// Stopping the transport resets the stutter: in Mix mode the dry signal
// alone comes through, and nothing is grabbed while stopped.
TEST(BeatMechanic, StoppingTheTransportResets) {
    auto params = kStutterOnBeats;
    params.push_back({15, 0.0f});
    EffectRig rig(48000.0f, kBeatMechanic, 2, 2, marker, params);
    TransportScope transport(rig);
    auto* bm = static_cast<BeatMechanic*>(rig.fx);
    rig.run(12000, 256);
    EXPECT_EQ(bm->stutter_state(), BeatMechanic::kRepeating);
    g_transport_playing.store(false);
    const int64_t at = 12032;
    rig.run(32, 32);
    const std::vector<float> out = rig.run(48000, 256);
    EXPECT_EQ(bm->stutter_state(), BeatMechanic::kIdle);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], marker(0, at + static_cast<int64_t>(i))) << i;
}

// A backward jump restarts the boundary tracking: the landing beat counts as
// a fresh start, so a jump onto a beat grabs at once.
TEST(BeatMechanic, BackwardJumpRestartsTheBoundaryTracking) {
    EffectRig rig(48000.0f, kBeatMechanic, 2, 2, marker, kStutterOnBeats);
    TransportScope transport(rig);
    auto* bm = static_cast<BeatMechanic*>(rig.fx);
    rig.run(36096, 256);  // 1.5 beats: repeating the second beat's slice
    EXPECT_EQ(bm->stutter_state(), BeatMechanic::kRepeating);
    EXPECT_GE(bm->repeat_count(), 2);
    g_transport_beat_position.store(0.0);
    const int64_t at = 36096;
    const test::Outlets out = rig.run_all(24000, 256);
    for (int64_t j = 0; j < 6000; ++j) ASSERT_EQ(out[0][static_cast<size_t>(j)], 0.0f) << j;
    for (int64_t n = 6000; n < 23998; ++n) ASSERT_EQ(out[0][static_cast<size_t>(n)], marker(0, at + n % 6000)) << n;
    // A forward move of less than four blocks is no jump.
    g_transport_beat_position.store(g_transport_beat_position.load() + 3 * 256 * (2.0 / 48000));
    rig.run(256, 256);
    EXPECT_NE(bm->stutter_state(), BeatMechanic::kIdle);
}

TEST(BeatMechanic, RepeatsArePitchedFadedAndFiltered) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, float>> extra;
    } cases[] = {
        {"pitch 12", {{10, 12.0f}}},
        {"decay 1", {{17, 1.0f}}},
        {"decay 0.5", {{17, 0.5f}}},
        {"filter", {{12, 1.0f}, {13, 800.0f}, {14, 1.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto params = kStutterOnBeats;
        params.insert(params.end(), c.extra.begin(), c.extra.end());
        EffectRig rig(48000.0f, kBeatMechanic, 2, 2, marker, params);
        TransportScope transport(rig);
        const std::vector<float> out = rig.run(24000, 256);
        ASSERT_TRUE(test::all_finite(out));
        if (std::string(c.what) == "pitch 12") {
            // Half speed: each repetition plays the first half of the slice.
            for (int64_t j = 0; j < 6000; j += 2) ASSERT_EQ(out[static_cast<size_t>(6000 + j)], marker(0, j / 2));
        } else if (std::string(c.what) == "decay 1") {
            for (int64_t j = 0; j < 6000; ++j) ASSERT_EQ(out[static_cast<size_t>(6000 + j)], marker(0, j));
            EXPECT_EQ(test::peak_abs(out, 12000, 23990), 0.0f);
        } else if (std::string(c.what) == "decay 0.5") {
            for (int r = 0; r < 3; ++r)
                for (int64_t j = 0; j < 5990; ++j)
                    ASSERT_EQ(out[static_cast<size_t>(6000 * (r + 1) + j)], marker(0, j) * std::pow(0.5f, r)) << r << " " << j;
        } else {
            // The band filter takes out the constant offset of the marker.
            double mean = 0.0;
            for (int64_t n = 12000; n < 23990; ++n) mean += out[static_cast<size_t>(n)];
            EXPECT_LT(std::fabs(mean / 11990.0), 0.02);
            EXPECT_GT(test::peak_abs(out, 12000, 23990), 0.02f);
        }
    }
}

TEST(BeatMechanic, GridAndIntervalTables) {
    struct Case {
        int grid, var;
        bool no_triplets;
        double beats;
    } cases[] = {
        {9, 0, false, 0.25},           // 1/16
        {10, 0, false, 0.375},         // 1/16D
        {11, 0, false, 0.041666 * 4},  // 1/16T
        {11, 0, true, 0.125},          // 1/16T folds to 1/32
        {2, 0, true, 1.0},             // 1/2T folds to 1/4
        {9, 3, false, 0.125},          // three steps shorter: 1/32
        {19, 5, false, 0.003906 * 4},  // clamped at 1/256
        {0, -4, false, 2.0},           // clamped at 1/2
    };
    for (const Case& c : cases)
        EXPECT_NEAR(BeatMechanic::grid_beats(c.grid, c.var, c.no_triplets), c.beats, 1e-6) << c.grid << " " << c.var;
    const double intervals[] = {16.0, 8.0, 4.0, 2.0, 1.0, 0.5, 0.25, 0.125};
    for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(BeatMechanic::interval_beats(i), intervals[i]);
}

// Repeat grabs at once, whatever Chance, and repeats across beats; released,
// it lets the running repetition end and then stops.
TEST(BeatMechanic, RepeatLatchGrabsAtOnceAndReleasesAtTheRepetitionEnd) {
    auto params = kStutterOnBeats;
    params.push_back({7, 0.0f});
    EffectRig rig(48000.0f, kBeatMechanic, 2, 2, marker, params);
    TransportScope transport(rig);
    auto* bm = static_cast<BeatMechanic*>(rig.fx);
    rig.run(10000, 250);
    rig.h.param(EffectRig::kEffect, 9, 1.0f);
    const int64_t at = 10000;
    const std::vector<float> out = rig.run(60000, 250);
    for (int64_t j = 0; j < 6000; ++j) ASSERT_EQ(out[static_cast<size_t>(j)], 0.0f) << j;
    for (int64_t n = 6000; n < 60000; ++n) ASSERT_EQ(out[static_cast<size_t>(n)], marker(0, at + n % 6000)) << n;
    rig.h.param(EffectRig::kEffect, 9, 0.0f);
    // Released as the tenth repetition starts: it plays to its end.
    const std::vector<float> rest = rig.run(9000, 250);
    for (int64_t n = 0; n < 6000; ++n) ASSERT_EQ(rest[static_cast<size_t>(n)], marker(0, at + (60000 + n) % 6000)) << n;
    for (int64_t n = 6000; n < 9000; ++n) ASSERT_EQ(rest[static_cast<size_t>(n)], 0.0f) << n;
    EXPECT_EQ(bm->stutter_state(), BeatMechanic::kIdle);
}

// Ins passes the dry signal except while a repeat sounds.
TEST(BeatMechanic, InsertModeReplacesTheDryOnlyWhileRepeating) {
    auto params = kStutterOnBeats;
    params.push_back({15, 1.0f});
    params.push_back({8, 2.0f});  // Gate 2: the window closes half a beat in
    EffectRig rig(48000.0f, kBeatMechanic, 2, 2, marker, params);
    TransportScope transport(rig);
    const std::vector<float> out = rig.run(24000, 256);
    for (int64_t n = 0; n < 6000; ++n) ASSERT_EQ(out[static_cast<size_t>(n)], marker(0, n)) << n;
    for (int64_t n = 6000; n < 11998; ++n) ASSERT_EQ(out[static_cast<size_t>(n)], marker(0, n % 6000)) << n;
    for (int64_t n = 12002; n < 24000; ++n) ASSERT_EQ(out[static_cast<size_t>(n)], marker(0, n)) << n;
}

TEST(BeatMechanic, HostileInputAndPanicKeepItSane) {
    EffectRig rig(96000.0f, kBeatMechanic, 2, 2, test::hostile(5), {{3, 12.0f}, {1, 6.0f}, {12, 1.0f}, {15, 1.0f}});
    TransportScope transport(rig);
    const test::Outlets out = rig.run_all(48000, 256);
    EXPECT_TRUE(test::all_finite(out[0]) && test::all_finite(out[1]));
    rig.fx->panic();
    rig.run(256, 256);
    EXPECT_NE(static_cast<BeatMechanic*>(rig.fx)->stutter_state(), BeatMechanic::kRepeating);
}

}  // namespace
}  // namespace tovra
