// State Variable Filter and DC Blocker: responses measured from tones and
// impulse responses, the Power fade and bypass, grouped against lone lanes,
// and finiteness under hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "filter_test_rig.h"
#include "modules/filters/lockstep.h"
#include "modules/filters/state_variable_filter.h"
#include "modules/filters/svf_section.h"
#include "render/node_access.h"

namespace tovra {
namespace {

using test::FilterRig;
using test::PolyScope;

constexpr int kSvf = 2;
constexpr int kDc = 118;
enum { kPower, kAlgo, kPoles, kCutoff, kRes, kFm1, kFm2, kKbt, kMode };
enum { kLp, kHp, kBp, kNotch };

struct Voicing {
    int algo;
    int poles_option;  // 0 = 2 poles, 1 = 4 poles
};
const Voicing kVoicings[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

TEST(StateVariableFilter, NotchIsLowPlusHighAtTwoPoles) {
    for (int algo : {0, 1}) {
        FilterRig rig(kSvf, 48000.0f);
        rig.param(kAlgo, static_cast<float>(algo));
        rig.param(kCutoff, 2500.0f);
        rig.param(kRes, 0.6f);
        rig.settle();
        const auto x = test::noise(8192, 7);
        const auto out = rig.render(8192, {{0, 0, x}}, {{kLp, 0}, {kHp, 0}, {kNotch, 0}});
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(out[2][i], out[0][i] + out[1][i]) << algo << " @" << i;
    }
}

TEST(StateVariableFilter, ZdfBandPassHasUnityGainAtTheCutoff) {
    const float sr = 48000.0f;
    for (float res : {0.0f, 0.3f, 0.7f, 1.0f}) {
        FilterRig rig(kSvf, sr);
        rig.param(kCutoff, 1200.0f);
        rig.param(kRes, res);
        rig.settle();
        const auto y = rig.run(test::sine(1200.0, sr, 48000), kBp);
        const auto g = test::tone_gain(y, 1200.0, sr);
        EXPECT_NEAR(std::abs(g), 1.0, 2e-3) << "resonance " << res;
        EXPECT_NEAR(std::arg(g), 0.0, 1e-2) << "resonance " << res;
    }
}

TEST(StateVariableFilter, CutoffLimitsAt44100) {
    const float sr = 44100.0f;
    FilterRig rig(kSvf, sr);
    rig.param(kCutoff, 20000.0f);
    rig.param(kRes, 1.0f);
    rig.settle();
    // ZDF holds the cutoff at 0.35 sr = 15435 Hz; the band-pass peaks there.
    const auto h = rig.run(test::impulse(1 << 16), kBp);
    EXPECT_NEAR(test::ir_peak_hz(h, sr), 15435.0, 3.0);

    // FM pushing the product below 20 Hz holds the cutoff at 20 Hz.
    FilterRig low(kSvf, sr);
    low.param(kCutoff, 1000.0f);
    low.param(kRes, 1.0f);
    low.param(kFm1, -1.0f);
    low.settle();
    const long n = 1 << 18;
    const auto y = low.render(n, {{0, 0, test::impulse(n)}, {1, 0, std::vector<float>(n, 2.0f)}}, {{kBp, 0}})[0];
    EXPECT_NEAR(test::ir_peak_hz(y, sr), 20.0, 0.5);
}

TEST(StateVariableFilter, ChamberlinStaysStableAtEveryCutoffAndResonance) {
    for (float sr : {44100.0f, 96000.0f}) {
        for (float cutoff : {20.0f, 500.0f, 5000.0f, 15000.0f, 19845.0f, 20000.0f, 40000.0f}) {
            for (int poles : {0, 1}) {
                FilterRig rig(kSvf, sr);
                rig.param(kAlgo, 1.0f);
                rig.param(kPoles, static_cast<float>(poles));
                rig.param(kCutoff, cutoff);
                rig.param(kRes, 1.0f);
                rig.settle();
                const long n = static_cast<long>(sr / 2);
                const auto out = rig.render(n, {{0, 0, test::noise(n, 3)}, {4, 0, std::vector<float>(n, 0.5f)}},
                                            {{kLp, 0}, {kHp, 0}, {kBp, 0}, {kNotch, 0}});
                for (const auto& o : out) EXPECT_TRUE(test::all_bounded(o, 1.0e4f)) << sr << " " << cutoff << " " << poles;
            }
        }
    }
}

TEST(StateVariableFilter, KeyboardDepthWithNothingOnKbtIsFourOctavesDown) {
    const float sr = 48000.0f;
    FilterRig rig(kSvf, sr);
    rig.param(kCutoff, 8000.0f);
    rig.param(kRes, 1.0f);
    rig.param(kKbt, 1.0f);
    rig.settle();
    const auto h = rig.run(test::impulse(1 << 16), kBp);
    EXPECT_NEAR(test::ir_peak_hz(h, sr), 500.0, 1.0);
}

TEST(StateVariableFilter, SlopesOfTwoAndFourPoles) {
    const float sr = 48000.0f;
    for (const Voicing& vc : kVoicings) {
        FilterRig rig(kSvf, sr);
        rig.param(kAlgo, static_cast<float>(vc.algo));
        rig.param(kPoles, static_cast<float>(vc.poles_option));
        rig.param(kCutoff, 500.0f);
        rig.param(kRes, 0.0f);
        rig.settle();
        const auto out = rig.render(1 << 15, {{0, 0, test::impulse(1 << 15)}}, {{kLp, 0}, {kHp, 0}});
        const auto lp = test::ir_magnitude(out[0]);
        const auto hp = test::ir_magnitude(out[1]);
        const double per_octave = vc.poles_option ? 24.0 : 12.0;
        // Two octaves above (LP) or below (HP) the asymptote is well reached at 4 and 16 kHz / 62.5 Hz.
        const double lp_drop = test::db(test::ir_gain_at(lp, 2000.0, sr) / test::ir_gain_at(lp, 4000.0, sr));
        const double hp_drop = test::db(test::ir_gain_at(hp, 125.0, sr) / test::ir_gain_at(hp, 62.5, sr));
        EXPECT_NEAR(lp_drop, per_octave, 1.0) << vc.algo << vc.poles_option;
        EXPECT_NEAR(hp_drop, per_octave, 1.0) << vc.algo << vc.poles_option;
        EXPECT_NEAR(test::ir_gain_at(lp, 0.0, sr), 1.0, 1e-3);
    }
}

// The voice's output when rendered among `voices` awake voices (each fed its
// own noise) in mono or stereo.
// FM 1 of svf_voice: none, noise, or a slow sine per voice (0.3 Hz + 0.05 Hz x
// voice, as the patch's LFOs) that jumps by 0.4 at a frame of its own.
enum class VoiceFm { kNone, kNoise, kSlowJump };
std::vector<float> slow_jump_fm(long n, int v, float sr) {
    std::vector<float> fm(n);
    for (long i = 0; i < n; ++i)
        fm[i] = float(std::sin(2.0 * M_PI * (0.3 + 0.05 * v) * double(i) / sr + v)) + (i >= 5003 + 37 * v ? 0.4f : 0.0f);
    return fm;
}

std::vector<std::vector<float>> svf_voice(int voices, bool stereo, const Voicing& vc, int voice, long n, VoiceFm fm) {
    PolyScope poly(16);
    FilterRig rig(kSvf, 48000.0f, voices);
    rig.param(kAlgo, static_cast<float>(vc.algo));
    rig.param(kPoles, static_cast<float>(vc.poles_option));
    rig.param(kCutoff, 1500.0f);
    rig.param(kRes, 0.8f);
    rig.param(kFm1, 0.3f);
    rig.param(kMode, stereo ? 1.0f : 0.0f);
    rig.settle();
    std::vector<test::Feed> feeds;
    const int chans = stereo ? 2 : 1;
    for (int v = 0; v < voices; ++v) {
        for (int ch = 0; ch < chans; ++ch) feeds.push_back({ch, v, test::noise(n, 100 + 2 * v + ch)});
        if (fm == VoiceFm::kNoise) feeds.push_back({chans, v, test::noise(n, 900 + v, 0.5f)});
        if (fm == VoiceFm::kSlowJump) feeds.push_back({chans, v, slow_jump_fm(n, v, 48000.0f)});
    }
    std::vector<test::Tap> taps;
    for (int o = 0; o < 4 * chans; ++o) taps.push_back({o, voice});
    return rig.render(n, feeds, taps);
}

TEST(StateVariableFilter, GroupedLanesAgreeWithLanesAlone) {
    const long n = 48000;
    // {voices in the grouped run, stereo, voice compared, voices in the lone
    // run, FM}: noise, and slow sines that jump, each voice at a frame of its
    // own (so that the lanes of a group differ in what their FM does).
    struct Case {
        int grouped;
        bool stereo;
        int voice;
        int alone;
        VoiceFm fm;
    };
    const Case cases[] = {{8, false, 3, 7, VoiceFm::kNoise},     {9, false, 3, 7, VoiceFm::kNoise},
                          {4, true, 2, 3, VoiceFm::kNoise},      {16, false, 5, 6, VoiceFm::kSlowJump},
                          {9, false, 2, 3, VoiceFm::kSlowJump},  {8, false, 0, 1, VoiceFm::kSlowJump},
                          {4, true, 2, 3, VoiceFm::kSlowJump}};
    for (const Voicing& vc : kVoicings) {
        for (const Case& c : cases) {
            const auto g = svf_voice(c.grouped, c.stereo, vc, c.voice, n, c.fm);
            const auto a = svf_voice(c.alone, c.stereo, vc, c.voice, n, c.fm);
            double worst = 0.0;
            for (size_t o = 0; o < g.size(); ++o)
                for (long i = 0; i < n; ++i) worst = std::max(worst, double(std::fabs(g[o][i] - a[o][i])));
            // Lanes alone take the group's approximations: a voice sounds
            // the same however many others play.
            EXPECT_EQ(worst, 0.0) << vc.algo << vc.poles_option << " voices " << c.grouped;
        }
    }
}

TEST(StateVariableFilter, LoneNinthVoiceMatchesTheGroupRecurrence) {
    // Voice 8 of 9 runs alone; the same noise into voice 0 of a single-voice
    // node runs alone too: both must be identical.
    const long n = 12000;
    const Voicing vc{0, 1};
    const auto nine = svf_voice(9, false, vc, 8, n, VoiceFm::kNone);
    PolyScope poly(16);
    FilterRig rig(kSvf, 48000.0f, 1);
    rig.param(kPoles, 1.0f);
    rig.param(kCutoff, 1500.0f);
    rig.param(kRes, 0.8f);
    rig.param(kFm1, 0.3f);
    rig.settle();
    const auto one = rig.render(n, {{0, 0, test::noise(n, 100 + 16)}}, {{kLp, 0}});
    for (long i = 0; i < n; ++i) ASSERT_EQ(nine[0][i], one[0][i]) << i;
}

TEST(StateVariableFilter, StaysFiniteAtFullResonanceUnderNoise) {
    for (float sr : {44100.0f, 96000.0f}) {
        for (const Voicing& vc : kVoicings) {
            for (int voices : {1, 8}) {
                PolyScope poly(voices);
                FilterRig rig(kSvf, sr, voices);
                rig.param(kAlgo, static_cast<float>(vc.algo));
                rig.param(kPoles, static_cast<float>(vc.poles_option));
                rig.param(kCutoff, 3000.0f);
                rig.param(kRes, 1.0f);
                rig.param(kFm1, 1.0f);
                rig.settle();
                const long n = static_cast<long>(sr * 2);
                std::vector<test::Feed> feeds;
                for (int v = 0; v < voices; ++v) {
                    feeds.push_back({0, v, test::noise(n, 11 + v)});
                    feeds.push_back({1, v, test::noise(n, 77 + v)});
                    feeds.push_back({4, v, std::vector<float>(n, 1.0f)});
                }
                const auto out = rig.render(n, feeds, {{kLp, 0}, {kHp, 0}, {kBp, 0}, {kNotch, voices - 1}});
                for (const auto& o : out) EXPECT_TRUE(test::all_bounded(o)) << sr << " " << vc.algo << vc.poles_option;
            }
        }
    }
}

TEST(StateVariableFilter, NonFiniteInputsAndParametersKeepTheStateFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Voicing& vc : kVoicings) {
        FilterRig rig(kSvf, 48000.0f);
        rig.param(kAlgo, static_cast<float>(vc.algo));
        rig.param(kPoles, static_cast<float>(vc.poles_option));
        rig.param(kCutoff, nan);
        rig.param(kRes, inf);
        const long n = 4096;
        std::vector<float> x = test::noise(n, 5);
        for (long i = 0; i < n; i += 7) x[i] = (i % 2) ? nan : -inf;
        std::vector<float> fm(n, inf), kbt(n, -inf), res(n, nan);
        const auto out = rig.render(n, {{0, 0, x}, {1, 0, fm}, {3, 0, kbt}, {4, 0, res}}, {{kLp, 0}, {kBp, 0}});
        for (const auto& o : out) EXPECT_TRUE(test::all_bounded(o)) << vc.algo << vc.poles_option;
        auto* svf = static_cast<SVF*>(rig.m.get());
        EXPECT_EQ(svf->cutoff.get_target(), 1000.0f);
        EXPECT_EQ(svf->resonance.get_target(), 0.2f);
    }
}

TEST(StateVariableFilter, ModeSwitchTruncatesValuePlusHalf) {
    SVF f;
    DCBlocker d;
    const struct {
        float value;
        bool stereo;
    } cases[] = {{0.49f, false}, {0.5f, true}, {1.4f, true}, {1.6f, false}, {-0.2f, false}};
    for (const auto& c : cases) {
        f.set_param(kMode, c.value);
        d.set_param(1, c.value);
        EXPECT_EQ(f.stereo.load(), c.stereo) << c.value;
        EXPECT_EQ(d.stereo.load(), c.stereo) << c.value;
    }
    f.set_param(kPoles, 1.0f);
    EXPECT_EQ(f.poles.load(), 4);
    f.set_param(kPoles, 0.0f);
    EXPECT_EQ(f.poles.load(), 2);
}

TEST(StateVariableFilter, StereoWritesBothChannelsFromTheirOwnInputs) {
    PolyScope poly(1);
    FilterRig rig(kSvf, 48000.0f);
    rig.param(kMode, 1.0f);
    rig.param(kCutoff, 800.0f);
    rig.settle();
    const long n = 24000;
    const auto out = rig.render(n, {{0, 0, test::sine(800.0, 48000.0, n)}, {1, 0, std::vector<float>(n, 0.0f)}},
                                {{0, 0}, {1, 0}, {4, 0}, {5, 0}});
    EXPECT_GT(std::abs(test::tone_gain(out[0], 800.0, 48000.0)), 0.1);
    EXPECT_GT(std::abs(test::tone_gain(out[2], 800.0, 48000.0)), 0.1);
    for (long i = 0; i < n; ++i) ASSERT_EQ(out[1][i], 0.0f);
    for (long i = 0; i < n; ++i) ASSERT_EQ(out[3][i], 0.0f);
}

// Power switched off while running: the fade reaches the exact input, the
// state is cleared, and the next block is a plain copy with no smoothing.
template <class F>
void expect_power_off_bypass(int type, int power_index, F state_is_zero, float cutoff_index) {
    const float sr = 48000.0f;
    FilterRig rig(type, sr);
    if (cutoff_index >= 0) rig.param(static_cast<int>(cutoff_index), 300.0f);
    rig.settle();
    const long warm = 4800;
    rig.run(test::noise(warm, 1));
    rig.param(power_index, 0.0f);
    const long n = 24000;  // 0.5 s: far past the 15 ms fade
    const auto x = test::noise(n, 2);
    const auto y = rig.run(x);
    long first_exact = -1;
    for (long i = 0; i < n; ++i)
        if (y[i] == x[i] && first_exact < 0) first_exact = i;
        else if (y[i] != x[i]) first_exact = -1;
    ASSERT_GE(first_exact, 0);
    // ln(1000) time constants of 15 ms: about 104 ms.
    EXPECT_NEAR(first_exact / sr, 0.1036, 0.01);
    EXPECT_TRUE(state_is_zero(*rig.m));
    const auto x2 = test::noise(512, 3);
    EXPECT_EQ(rig.run(x2), x2);
    EXPECT_TRUE(state_is_zero(*rig.m));
}

TEST(StateVariableFilter, PowerOffFadesToAnExactCopyWithClearedState) {
    expect_power_off_bypass(
        kSvf, kPower,
        [](Module& m) {
            auto& f = static_cast<SVF&>(m);
            for (float v : f.stage1[0][0])
                if (v != 0.0f) return false;
            for (auto& r : f.stage2[0][0])
                for (float v : r)
                    if (v != 0.0f) return false;
            return f.power.current < 0.001f;
        },
        kCutoff);
}

TEST(DcBlocker, ConstantInputDecaysWithTheFiveHertzPoleAndUndershoots) {
    const float sr = 48000.0f;
    FilterRig rig(kDc, sr);
    const long n = 48000;
    std::vector<float> x(n, 1.0f);
    const auto y = rig.run(x);
    const long tau = std::lround(sr / (2.0 * M_PI * 5.0));
    EXPECT_FLOAT_EQ(y[0], 1.0f);
    EXPECT_NEAR(y[tau], std::exp(-1.0), 1e-3);
    EXPECT_NEAR(y[3 * tau], std::exp(-3.0), 1e-3);
    const auto z = rig.run(std::vector<float>(n, 0.0f));
    EXPECT_NEAR(z[0], y[n - 1] - 1.0f, 1e-5);
    EXPECT_LT(z[0], -0.99f);
    EXPECT_NEAR(z[tau], -std::exp(-1.0), 2e-3);
    EXPECT_LT(std::fabs(z[n - 1]), 1e-6f);
    // Well above the pole the blocker is transparent.
    FilterRig tone(kDc, sr);
    const auto s = tone.run(test::sine(1000.0, sr, 24000));
    EXPECT_NEAR(std::abs(test::tone_gain(s, 1000.0, sr)), 1.0, 1e-3);
}

TEST(DcBlocker, PowerOffFadesToAnExactCopyWithClearedState) {
    expect_power_off_bypass(
        kDc, 0,
        [](Module& m) {
            auto& d = static_cast<DCBlocker&>(m);
            return d.x1[0][0] == 0.0f && d.y1[0][0] == 0.0f && d.power.current < 0.001f;
        },
        -1);
}

TEST(DcBlocker, StereoAndNonFiniteInput) {
    PolyScope poly(2);
    FilterRig rig(kDc, 44100.0f, 2);
    rig.param(1, 1.0f);
    const long n = 4096;
    std::vector<float> l(n, 0.5f), r = test::noise(n, 9);
    l[100] = std::numeric_limits<float>::quiet_NaN();
    r[200] = std::numeric_limits<float>::infinity();
    const auto out = rig.render(n, {{0, 1, l}, {1, 1, r}}, {{0, 1}, {1, 1}});
    EXPECT_TRUE(test::all_bounded(out[0]));
    EXPECT_TRUE(test::all_bounded(out[1]));
    EXPECT_NE(out[0][50], out[1][50]);
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

TEST(StateVariableFilter, PanicClearsBothStagesAtTheNextBlock) {
    for (const Voicing& vc : kVoicings) {
        for (int type : {kSvf, kDc}) {
            PolyScope poly(1);
            FilterRig rig(type, 48000.0f);
            if (type == kSvf) {
                rig.param(kAlgo, float(vc.algo));
                rig.param(kPoles, float(vc.poles_option));
            }
            rig.run(test::noise(4800, 1));
            rig.m->panic();
            const std::vector<float> zeros(4800, 0.0f);
            EXPECT_EQ(rig.run(zeros), zeros) << type;
        }
    }
}

TEST(StateVariableFilter, StereoWithFewerOutputRowsWritesOnlyThoseRows) {
    PolyScope poly(1);
    SVF m;
    m.allocate_ports(6, 2);
    awake_of(m)[0] = true;
    m.set_param(kMode, 1.0f);
    m.set_param(kPoles, 1.0f);
    for (int i = 0; i < 256; ++i) m.in(0, 0)[i] = m.in(1, 0)[i] = std::sin(0.1f * i);
    m.process(256, 48000.0f);
    EXPECT_NE(m.out(0, 0)[100], 0.0f);
    EXPECT_EQ(m.out(0, 0)[100], m.out(1, 0)[100]);
}


TEST(FilterCutoffMultiplier, Exp2StaysWithinTwoUlpOfTheLibraryAndIsOneAtZero) {
    // The multipliers were the library exp2; the polynomial replacing it
    // keeps within 2 ulp over the range the cutoff uses, and is exact at 0.
    struct Range {
        float lo, hi, step;
    };
    const Range ranges[] = {{-10.0f, 10.0f, 1.0e-4f}, {-40.0f, 40.0f, 3.7e-3f}, {-125.0f, 126.0f, 0.0917f}};
    for (const Range& r : ranges) {
        double worst = 0.0;
        for (float t = r.lo; t < r.hi; t += r.step) {
            const float want = std::exp2(t);
            // In double: near 2^-125 a float ulp is subnormal, which the
            // render's flush-to-zero mode (left set by other tests) reads as 0.
            const double ulp = std::ldexp(1.0, std::ilogb(want) - 23);
            worst = std::max(worst, std::fabs(double(filt::exp2_cutoff(t)) - want) / ulp);
        }
        EXPECT_LE(worst, 2.0) << r.lo << ".." << r.hi;
    }
    for (float t : {0.0f, -0.0f}) EXPECT_EQ(filt::exp2_cutoff(t), 1.0f);
    for (float t : {1.0f, 2.0f, -3.0f, 20.0f}) EXPECT_EQ(filt::exp2_cutoff(t), std::exp2(t)) << t;
    // Beyond the limits the power saturates instead of overflowing.
    EXPECT_EQ(filt::exp2_cutoff(1.0e30f), std::exp2(126.0f));
    EXPECT_GT(filt::exp2_cutoff(-1.0e30f), 0.0f);
    // A group of eight gives what each lane gives alone.
    filt::vf8 v = {0.3f, -7.25f, 33.1f, -0.001f, 125.9f, -124.9f, 5.5f, -5.5f};
    const filt::vf8 g = filt::exp2_cutoff(v);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(g[j], filt::exp2_cutoff(v[j])) << j;
}

// One lane of the State Variable Filter as it was computed with the library
// exp2 for the FM and keyboard multipliers (the rest is the shared section
// code with the library functions, as for a lane alone).
std::vector<std::vector<float>> svf_library_exp2(const Voicing& vc, float cutoff, float res, float d1, float d2,
                                                 float dk, const std::vector<float>& x, const std::vector<float>& fm1,
                                                 const std::vector<float>& fm2, const std::vector<float>& kbt) {
    const float sr = 48000.0f;
    const bool chm = vc.algo != 0, four = vc.poles_option != 0;
    float a = 0, b = 0, sa[4] = {}, sb[4] = {};
    std::vector<std::vector<float>> y(4, std::vector<float>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) {
        const float mfm = d1 != 0.0f || d2 != 0.0f ? std::exp2(5.0f * (fm1[i] * d1 + fm2[i] * d2)) : 1.0f;
        const float mkbt = dk != 0.0f ? std::exp2((kbt[i] - 48.0f) * dk / 12.0f) : 1.0f;
        const float fc = mkbt * (mfm * cutoff);
        const auto t = filt::svf_tune<filt::LibMath>(res + 0.0f, fc, sr, chm, four);
        const auto o = filt::svf_first(chm, t, x[i], a, b);
        float out[4];
        if (!four) {
            out[0] = o.low, out[1] = o.high, out[2] = t.k * o.band, out[3] = o.low + o.high;
        } else {
            const float notch_in = o.low + o.high;
            out[0] = filt::svf_second(chm, t, o.low, sa[0], sb[0]).low;
            out[1] = filt::svf_second(chm, t, o.high, sa[1], sb[1]).high;
            out[2] = t.k * filt::kSqrt2 * filt::svf_second(chm, t, o.band, sa[2], sb[2]).band;
            const auto n = filt::svf_second(chm, t, notch_in, sa[3], sb[3]);
            out[3] = n.low + n.high;
        }
        for (int k = 0; k < 4; ++k) y[k][i] = 0.0f * x[i] + 1.0f * out[k];
    }
    return y;
}

TEST(StateVariableFilter, CutoffModulationStaysWithinToleranceOfTheLibraryExp2) {
    const long n = 24000;
    // {voicing index, Resonance, FM 1, FM 2, KBT depths}
    struct Case {
        int voicing;
        float res, d1, d2, dk;
    };
    const Case cases[] = {{0, 0.8f, 0.3f, 0.0f, 0.0f},  {1, 0.8f, 0.3f, 0.0f, 0.0f}, {2, 0.5f, 0.6f, -0.4f, 0.0f},
                          {3, 0.9f, 0.2f, 0.2f, 0.5f},  {0, 0.99f, 1.0f, 1.0f, 1.0f}, {1, 0.0f, -1.0f, 0.0f, -1.0f},
                          {2, 0.3f, 0.0f, 0.0f, 1.0f}};
    const auto x = test::noise(n, 7);
    const auto fm1 = test::noise(n, 8, 0.9f);
    const auto fm2 = test::noise(n, 9, 0.5f);
    auto kbt = test::noise(n, 10, 24.0f);
    for (float& k : kbt) k += 48.0f;
    for (const Case& c : cases) {
        const Voicing& vc = kVoicings[c.voicing];
        PolyScope poly(16);
        FilterRig rig(kSvf, 48000.0f, 1);
        rig.param(kAlgo, float(vc.algo));
        rig.param(kPoles, float(vc.poles_option));
        rig.param(kCutoff, 1200.0f);
        rig.param(kRes, c.res);
        rig.param(kFm1, c.d1);
        rig.param(kFm2, c.d2);
        rig.param(kKbt, c.dk);
        rig.settle();
        const auto got = rig.render(n, {{0, 0, x}, {1, 0, fm1}, {2, 0, fm2}, {3, 0, kbt}},
                                    {{kLp, 0}, {kHp, 0}, {kBp, 0}, {kNotch, 0}});
        const auto want = svf_library_exp2(vc, 1200.0f, c.res, c.d1, c.d2, c.dk, x, fm1, fm2, kbt);
        for (int o = 0; o < 4; ++o) {
            double worst = 0.0, peak = 0.0;
            for (long i = 0; i < n; ++i) {
                worst = std::max(worst, double(std::fabs(got[o][i] - want[o][i])));
                peak = std::max(peak, double(std::fabs(want[o][i])));
            }
            EXPECT_LT(worst, 1e-4 * std::max(1.0, peak)) << "case " << &c - cases << " output " << o;
        }
    }
}


// One lane of the State Variable Filter in its former arithmetic: the
// tangent and the trapezoidal coefficients by two divisions, the angle
// divided by the rate, and the trapezoidal section unfused (zdf_section);
// controls held at their targets and Power 1.
std::vector<std::vector<float>> svf_former(const Voicing& vc, float sr, float cutoff, float res, float d1, float dk,
                                           const std::vector<float>& x, const std::vector<float>& fm1,
                                           const std::vector<float>& kbt, const std::vector<float>& res_mod) {
    using filt::ApproxMath;
    const bool chm = vc.algo != 0, four = vc.poles_option != 0;
    float a = 0, b = 0, sa[4] = {}, sb[4] = {};
    std::vector<std::vector<float>> y(4, std::vector<float>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) {
        const float mfm = d1 != 0.0f ? filt::exp2_cutoff(5.0f * (fm1[i] * d1)) : 1.0f;
        const float mkbt = dk != 0.0f ? filt::exp2_cutoff((kbt[i] - 48.0f) * dk / 12.0f) : 1.0f;
        filt::SvfTuning<float> t{};
        t.k = filt::svf_damping<ApproxMath>(res + res_mod[i]);
        const float fc = filt::limit_cutoff(mkbt * (mfm * cutoff), 20.0f, (chm ? 0.45f : 0.35f) * sr);
        const float w = filt::kSvfPi * fc / sr;
        filt::ZdfCoef<float> c1{}, c2{};
        if (!chm) {
            const float g = ApproxMath::tan35(w);
            c1 = filt::zdf_coef(g, t.k);
            c2 = filt::zdf_coef(g, filt::kSqrt2);
        } else {
            t.f1 = std::min(2.0f * ApproxMath::sin(w), 0.98f * (std::sqrt(t.k * t.k + 4.0f) - t.k));
            t.f2 = std::min(t.f1, filt::kChmSecondLimit);
        }
        auto first = [&](float in, float& p, float& q) {
            return chm ? filt::chm_section(in, p, q, t.f1, t.k) : filt::zdf_section(in, p, q, c1, t.k);
        };
        auto second = [&](float in, float& p, float& q) {
            return chm ? filt::chm_section(in, p, q, t.f2, filt::kSqrt2)
                       : filt::zdf_section(in, p, q, c2, filt::kSqrt2);
        };
        const auto o = first(x[i], a, b);
        if (!four) {
            y[0][i] = o.low, y[1][i] = o.high, y[2][i] = t.k * o.band, y[3][i] = o.low + o.high;
        } else {
            const float notch_in = o.low + o.high;
            y[0][i] = second(o.low, sa[0], sb[0]).low;
            y[1][i] = second(o.high, sa[1], sb[1]).high;
            y[2][i] = t.k * filt::kSqrt2 * second(o.band, sa[2], sb[2]).band;
            const auto n = second(notch_in, sa[3], sb[3]);
            y[3][i] = n.low + n.high;
        }
    }
    return y;
}

// The ZDF voicing of svf_former worked out in double precision from the
// same cutoff (for how far a float form strays from its exact values).
std::vector<std::vector<double>> svf_zdf_double(bool four, float sr, float cutoff, float res, float d1, float dk,
                                                const std::vector<float>& x, const std::vector<float>& fm1,
                                                const std::vector<float>& kbt, const std::vector<float>& res_mod) {
    double a = 0, b = 0, sa[4] = {}, sb[4] = {};
    std::vector<std::vector<double>> y(4, std::vector<double>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) {
        const float mfm = d1 != 0.0f ? filt::exp2_cutoff(5.0f * (fm1[i] * d1)) : 1.0f;
        const float mkbt = dk != 0.0f ? filt::exp2_cutoff((kbt[i] - 48.0f) * dk / 12.0f) : 1.0f;
        const double k = 1.0 / (0.5 * std::exp(3.871201 * std::clamp(double(res + res_mod[i]), 0.0, 0.99)));
        const double fc = filt::limit_cutoff(mkbt * (mfm * cutoff), 20.0f, 0.35f * sr);
        const double g = filt::rational_tan(3.14159265358979323846 * fc / sr, -0.12836802f, 2.8153486e-3f,
                                            -7.5755524e-6f, -0.46170136f, 2.3382466e-2f, -2.0980444e-4f);
        const filt::ZdfCoef<double> c1 = filt::zdf_coef(g, k), c2 = filt::zdf_coef(g, std::sqrt(2.0));
        const auto o = filt::zdf_section(double(x[i]), a, b, c1, k);
        if (!four) {
            y[0][i] = o.low, y[1][i] = o.high, y[2][i] = k * o.band, y[3][i] = o.low + o.high;
        } else {
            const double r2 = std::sqrt(2.0);
            y[0][i] = filt::zdf_section(o.low, sa[0], sb[0], c2, r2).low;
            y[1][i] = filt::zdf_section(o.high, sa[1], sb[1], c2, r2).high;
            y[2][i] = k * r2 * filt::zdf_section(o.band, sa[2], sb[2], c2, r2).band;
            const auto n = filt::zdf_section(o.low + o.high, sa[3], sb[3], c2, r2);
            y[3][i] = n.low + n.high;
        }
    }
    return y;
}

TEST(StateVariableFilter, FusedZdfSectionsStayWithinToleranceOfTheFormerForm) {
    // The trapezoidal sections step in state form with fused multiply-adds
    // and the ZDF coefficients come from one division a frame: every output
    // of every voice keeps within 2e-4 of its peak of the former arithmetic
    // (beyond the former's own rounding error), both
    // voicings, 2 and 4 poles, from 20 Hz to 20 kHz, resonance up to the top
    // (Res Mod pushing r to 0.99), held, slow and audio-rate FM and keyboard
    // tracking, 1 to 16 voices, 44.1 to 96 kHz. (A shift of the resonance's
    // pitch or added noise would build up far beyond it over the run.) The
    // Chamberlin voicing gives the same samples as before. Slow FM also at
    // full depth, with jumps (kSlowJumpFm), and sweeping the cutoff into
    // its limits (0.35 x the rate, 20 Hz).
    enum Fm { kHeldFm, kSlowFm, kAudioFm, kSlowJumpFm };
    struct Case {
        float sr;
        int voices;
        float cutoff, res, res_mod;
        Fm fm;
        float d1, dk;
    };
    const Case cases[] = {
        {48000.0f, 16, 2000.0f, 0.7f, 0.0f, kSlowFm, 0.2f, 0.0f},  // the reference patch's filter
        {48000.0f, 1, 2000.0f, 0.7f, 0.0f, kSlowFm, 0.2f, 0.0f},
        {44100.0f, 3, 20.0f, 1.0f, 0.5f, kHeldFm, 0.0f, 0.0f},
        {96000.0f, 8, 20000.0f, 0.99f, 0.0f, kAudioFm, 0.5f, 0.0f},
        {44100.0f, 16, 200.0f, 0.5f, 0.0f, kAudioFm, 1.0f, 0.5f},
        {96000.0f, 1, 20.0f, 0.0f, 0.0f, kSlowFm, -0.6f, 1.0f},
        {48000.0f, 8, 8000.0f, 1.0f, 0.3f, kSlowFm, 0.3f, -0.5f},
        {96000.0f, 3, 500.0f, 0.9f, 0.0f, kHeldFm, 0.4f, 0.0f},
        {44100.0f, 1, 20000.0f, 0.6f, 0.0f, kAudioFm, 0.8f, 0.0f},
        {96000.0f, 16, 500.0f, 0.95f, 0.0f, kSlowFm, 1.0f, 0.0f},
        {48000.0f, 16, 2000.0f, 0.7f, 0.0f, kSlowJumpFm, 0.2f, 0.0f},
        {44100.0f, 9, 12000.0f, 0.3f, 0.0f, kSlowJumpFm, 0.8f, 0.0f},  // up to the 0.35 x rate limit
        {48000.0f, 3, 30.0f, 0.99f, 0.0f, kSlowJumpFm, -0.6f, 0.0f},   // down to the 20 Hz floor
    };
    const long n = 16000;
    for (const Case& c : cases) {
        for (const Voicing& vc : kVoicings) {
            PolyScope poly(16);
            FilterRig rig(kSvf, c.sr, c.voices);
            rig.param(kAlgo, float(vc.algo));
            rig.param(kPoles, float(vc.poles_option));
            rig.param(kCutoff, c.cutoff);
            rig.param(kRes, c.res);
            rig.param(kFm1, c.d1);
            rig.param(kKbt, c.dk);
            rig.settle();
            std::vector<test::Feed> feeds;
            std::vector<test::Tap> taps;
            std::vector<std::vector<float>> xs, fms, kbts;
            for (int v = 0; v < c.voices; ++v) {
                xs.push_back(test::noise(n, 700 + v));
                std::vector<float> fm(n);
                for (long i = 0; i < n; ++i) {
                    const double hz = c.fm == kSlowFm ? 0.3 + 0.05 * v : 440.0 * (v + 1);
                    fm[i] = c.fm == kHeldFm ? 0.1f * v - 0.5f
                                            : float(std::sin(2.0 * M_PI * hz * double(i) / c.sr + v));
                }
                if (c.fm == kSlowJumpFm) fm = slow_jump_fm(n, v, c.sr);
                fms.push_back(fm);
                kbts.push_back(std::vector<float>(n, 36.0f + 5.0f * v));
                feeds.push_back({0, v, xs[v]});
                feeds.push_back({1, v, fm});
                feeds.push_back({3, v, kbts[v]});
                if (c.res_mod != 0.0f) feeds.push_back({4, v, std::vector<float>(n, c.res_mod)});
                for (int o = 0; o < 4; ++o) taps.push_back({o, v});
            }
            const auto got = rig.render(n, feeds, taps);
            for (int v = 0; v < c.voices; ++v) {
                const auto want = svf_former(vc, c.sr, c.cutoff, c.res, c.d1, c.dk, xs[v], fms[v], kbts[v],
                                             std::vector<float>(n, c.res_mod));
                for (int o = 0; o < 4; ++o) {
                    double worst = 0.0, peak = 0.0;
                    for (long i = 0; i < n; ++i) {
                        worst = std::max(worst, double(std::fabs(got[4 * v + o][i] - want[o][i])));
                        peak = std::max(peak, double(std::fabs(want[o][i])));
                    }
                    // The ZDF voicing against its exact (double) values: the
                    // fused form keeps within 5e-5 of the peak, and within
                    // 2e-4 of the former form beyond the former's own
                    // departure from them (up to 3e-4 at 20 Hz and the top
                    // resonance, where the former's rounding of a1 near 1
                    // widens the resonance).
                    double own = 0.0, former_own = 0.0;
                    if (vc.algo == 0) {
                        const auto exact = svf_zdf_double(vc.poles_option != 0, c.sr, c.cutoff, c.res, c.d1, c.dk,
                                                          xs[v], fms[v], kbts[v], std::vector<float>(n, c.res_mod));
                        for (long i = 0; i < n; ++i) {
                            own = std::max(own, std::fabs(got[4 * v + o][i] - exact[o][i]));
                            former_own = std::max(former_own, std::fabs(want[o][i] - exact[o][i]));
                        }
                    }
                    const std::string where = "case " + std::to_string(&c - cases) + " voicing " +
                                              std::to_string(vc.algo) + std::to_string(vc.poles_option) + " voice " +
                                              std::to_string(v) + " output " + std::to_string(o);
                    EXPECT_LE(own, 5e-5 * peak) << where;
                    EXPECT_LE(worst, 2e-4 * peak + former_own) << where;
                    // The Chamberlin voicing keeps its arithmetic: the same samples.
                    if (vc.algo != 0) EXPECT_EQ(worst, 0.0) << where;
                }
            }
        }
    }
}

TEST(StateVariableFilter, BlockDampingEqualsTheDampingOfEveryFrame) {
    // With Res Mod 0 on every lane the damping is computed once per block; a
    // Res Mod too small to change r (1e-30 on one voice) makes every frame
    // compute it. Both must give the same samples, grouped and alone.
    const long n = 6000;
    for (const Voicing& vc : kVoicings) {
        for (int voices : {8, 3}) {
            auto render = [&](bool nudge) {
                PolyScope poly(16);
                FilterRig rig(kSvf, 48000.0f, voices);
                rig.param(kAlgo, float(vc.algo));
                rig.param(kPoles, float(vc.poles_option));
                rig.param(kCutoff, 900.0f);
                rig.param(kRes, 0.75f);
                rig.param(kFm1, 0.4f);
                rig.settle();
                rig.param(kRes, 0.6f);  // the first blocks glide, the later ones hold
                std::vector<test::Feed> feeds;
                std::vector<test::Tap> taps;
                for (int v = 0; v < voices; ++v) {
                    feeds.push_back({0, v, test::noise(n, 30 + v)});
                    feeds.push_back({1, v, test::noise(n, 60 + v, 0.5f)});
                    for (int o = 0; o < 4; ++o) taps.push_back({o, v});
                }
                if (nudge) feeds.push_back({4, voices - 1, std::vector<float>(n, 1e-30f)});
                return rig.render(n, feeds, taps);
            };
            const auto held = render(false);
            const auto framed = render(true);
            for (size_t t = 0; t < held.size(); ++t)
                for (long i = 0; i < n; ++i)
                    ASSERT_EQ(held[t][i], framed[t][i]) << vc.algo << vc.poles_option << " voices " << voices
                                                        << " tap " << t << " frame " << i;
        }
    }
}


TEST(StateVariableFilter, GroupOutputDoesNotDependOnTheBlockSize) {
    // Blocks of 256 read each lane's rows eight frames at a time, blocks of 7
    // frame by frame; blocks of 12 do both. The samples must not differ,
    // non-finite and huge inputs included.
    const long n = 4000;
    for (const Voicing& vc : kVoicings) {
        auto render = [&](int block) {
            PolyScope poly(16);
            FilterRig rig(kSvf, 48000.0f, 8);
            rig.param(kAlgo, float(vc.algo));
            rig.param(kPoles, float(vc.poles_option));
            rig.param(kCutoff, 700.0f);
            rig.param(kRes, 0.7f);
            rig.param(kFm1, 0.5f);
            rig.param(kFm2, -0.3f);
            rig.param(kKbt, 0.4f);
            std::vector<test::Feed> feeds;
            std::vector<test::Tap> taps;
            for (int v = 0; v < 8; ++v) {
                auto x = test::noise(n, 200 + v);
                for (long i = 37 + v; i < n; i += 301) x[i] = i % 2 ? std::numeric_limits<float>::infinity() : 3e7f;
                auto fm1 = test::noise(n, 300 + v, 0.8f);
                fm1[100 + v] = std::numeric_limits<float>::quiet_NaN();
                auto kbt = test::noise(n, 500 + v, 30.0f);
                for (float& k : kbt) k += 50.0f;
                feeds.push_back({0, v, x});
                feeds.push_back({1, v, fm1});
                feeds.push_back({2, v, test::noise(n, 400 + v, 0.8f)});
                feeds.push_back({3, v, kbt});
                feeds.push_back({4, v, test::noise(n, 600 + v, 0.2f)});
                for (int o = 0; o < 4; ++o) taps.push_back({o, v});
            }
            return rig.render(n, feeds, taps, block);
        };
        const auto whole = render(256);
        for (int block : {7, 12}) {
            const auto other = render(block);
            for (size_t t = 0; t < whole.size(); ++t)
                for (long i = 0; i < n; ++i)
                    ASSERT_EQ(whole[t][i], other[t][i]) << vc.algo << vc.poles_option << " block " << block << " tap "
                                                        << t << " frame " << i;
        }
    }
}

TEST(StateVariableFilter, FastLanesMatchThePlainLockStepForm) {
    // The eight-frame paths (groups two at a time, lanes alone with their
    // tuning worked out eight frames at once) against the plain lock-step
    // form: the same samples on every wired output of every voice.
    struct Case {
        int voices;
        bool stereo;
        int block;
        float fm1, fm2, kbt;  // depths
        bool res_mod;         // a Res Mod signal on every voice
        bool hostile;         // non-finite and huge samples on the inputs
        uint16_t wired;       // out_wired
        bool fade;            // Power switched off and on while playing
        bool held = false;    // every control holds still from the start (no glide)
    };
    const Case cases[] = {
        {16, false, 256, 0.2f, 0.0f, 0.0f, false, false, 0x1, false},
        {16, false, 256, 0.5f, -0.3f, 0.4f, true, true, 0xF, false},
        {1, false, 256, 0.2f, 0.0f, 0.0f, false, false, 0x1, false},
        {1, false, 61, 0.0f, 0.6f, -0.5f, true, true, 0xF, false},
        {9, false, 12, 0.3f, 0.0f, 0.0f, false, true, 0x6, false},
        {15, false, 7, 0.0f, 0.0f, 0.0f, true, false, 0xF, false},
        {8, true, 100, 0.4f, 0.2f, 0.3f, false, true, 0xFF, false},
        {5, true, 256, 0.3f, 0.0f, 0.0f, true, false, 0x33, false},
        {12, false, 256, 0.2f, 0.0f, 0.0f, false, false, 0xF, true},
        {16, false, 4096, 0.8f, 0.8f, 1.0f, true, true, 0xF, false},
        {16, false, 64, 0.2f, 0.0f, 0.0f, false, false, 0x1, false},
        {1, false, 64, 0.2f, 0.0f, 0.0f, false, false, 0x1, true},
        {3, false, 1, 0.3f, 0.2f, 0.0f, true, false, 0xF, false},
        {11, false, 37, 0.2f, 0.0f, 0.4f, false, false, 0x1, true},
        {7, true, 37, 0.3f, 0.0f, 0.0f, false, false, 0xFF, false},
        // Controls held from the first block: the lanes take the values, not rows.
        {1, false, 64, 0.2f, 0.0f, 0.0f, false, false, 0x1, false, true},
        {1, false, 37, 0.4f, 0.3f, 0.5f, true, true, 0xF, false, true},
        {2, false, 1, 0.2f, 0.0f, 0.0f, false, false, 0x5, true, true},
        {3, true, 64, 0.0f, 0.0f, 0.6f, false, false, 0xC3, false, true},
        {7, false, 256, 0.2f, 0.0f, 0.0f, true, false, 0x1, true, true},
        {16, false, 64, 0.5f, -0.3f, 0.4f, false, true, 0xF, false, true},
        {9, false, 37, 0.2f, 0.0f, 0.0f, false, false, 0x1, false, true},
    };
    const long n = 6000;
    for (const Voicing& vc : kVoicings) {
        for (const Case& c : cases) {
            auto render = [&](bool plain) {
                PolyScope poly(16);
                FilterRig rig(kSvf, 48000.0f, c.voices);
                static_cast<SVF*>(rig.m.get())->use_plain_lanes(plain);
                set_outlets_wired(*rig.m, c.wired);
                rig.param(kAlgo, float(vc.algo));
                rig.param(kPoles, float(vc.poles_option));
                rig.param(kMode, c.stereo ? 1.0f : 0.0f);
                rig.param(kCutoff, 1800.0f);
                rig.param(kRes, 0.85f);
                rig.param(kFm1, c.fm1);
                rig.param(kFm2, c.fm2);
                rig.param(kKbt, c.kbt);
                rig.settle();
                if (!c.held) {
                    rig.param(kCutoff, 400.0f);  // the first blocks glide
                    rig.param(kRes, 0.5f);
                }
                const int chans = c.stereo ? 2 : 1;
                std::vector<test::Feed> feeds;
                std::vector<test::Tap> taps;
                for (int v = 0; v < c.voices; ++v) {
                    for (int ch = 0; ch < chans; ++ch) {
                        auto x = test::noise(n, 40 + 2 * v + ch);
                        if (c.hostile)
                            for (long i = 11 + v; i < n; i += 173)
                                x[i] = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                  : (i % 3 == 1 ? -std::numeric_limits<float>::infinity() : 4e7f);
                        feeds.push_back({ch, v, x});
                    }
                    auto fm = test::noise(n, 70 + v, 0.9f);
                    if (c.hostile) fm[50 + v] = std::numeric_limits<float>::infinity();
                    feeds.push_back({chans, v, fm});
                    feeds.push_back({chans + 1, v, test::noise(n, 90 + v, 0.7f)});
                    auto kbt = test::noise(n, 110 + v, 24.0f);
                    for (float& k : kbt) k += 60.0f;
                    feeds.push_back({chans + 2, v, kbt});
                    if (c.res_mod) feeds.push_back({chans + 3, v, test::noise(n, 130 + v, 0.3f)});
                    for (int o = 0; o < 4 * chans; ++o)
                        if ((c.wired >> o) & 1u) taps.push_back({o, v});
                }
                if (!c.fade) return rig.render(n, feeds, taps, c.block);
                auto a = rig.render(n / 3, feeds, taps, c.block);
                rig.param(kPower, 0.0f);
                auto b = rig.render(n / 3, feeds, taps, c.block);
                rig.param(kPower, 1.0f);
                auto d = rig.render(n / 3, feeds, taps, c.block);
                for (size_t t = 0; t < a.size(); ++t) {
                    a[t].insert(a[t].end(), b[t].begin(), b[t].end());
                    a[t].insert(a[t].end(), d[t].begin(), d[t].end());
                }
                return a;
            };
            const auto fast = render(false);
            const auto plain = render(true);
            ASSERT_EQ(fast.size(), plain.size());
            bool sounds = false;
            for (size_t t = 0; t < fast.size(); ++t) {
                for (size_t i = 0; i < fast[t].size(); ++i) {
                    sounds = sounds || std::fabs(fast[t][i]) > 1e-3f;
                    // Bit for bit (NaN never reaches an output).
                    ASSERT_EQ(fast[t][i], plain[t][i]) << vc.algo << vc.poles_option << " voices " << c.voices
                                                       << " block " << c.block << " tap " << t << " frame " << i;
                }
            }
            EXPECT_TRUE(sounds) << vc.algo << vc.poles_option << " voices " << c.voices;
        }
    }
}

}  // namespace
}  // namespace tovra
