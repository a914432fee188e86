// The 21 inner effects of the Smash Box, each as a mono class (Ch = 1: port
// 0) and a stereo class (Ch = 2: ports 0 and 1). Channels keep independent
// state except where a member links them (the Glue, Smash and Spank
// detectors, Bloom's feedback cross-mix, the shared modulation phases and
// generator draws).
//
// Each member writes its whole processed signal; the Smash Box does the
// dry/wet law, the DC blocking and the power fade.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "modules/smash/os_stage.h"
#include "modules/smash/smash_inner.h"

namespace tovra::smash {

// Templates hold the signal processing and the final classes only pick curve, range, seed and
// channel count. A process call first derives what depends on the sample rate, sizes the delay
// rings where there are some, then hands drive_block a callback that receives the Amount a, the
// active lanes L, the inputs x and the outputs y for one sample frame. Filter, envelope and
// oversampling state lives in per-voice arrays that carry over between calls, while modulation
// phases are single values shared by all voices. panic puts that state back to its starting
// values.
constexpr float kTwoPi = 6.2831855f;

// 1 - e^(-1 / (seconds x sr)): a one-pole follower with that time constant.
inline float follower_coef(float seconds, float sr) { return 1.0f - std::exp(-1.0f / (seconds * sr)); }
// 1 - e^(-2 pi fc / sr): a one-pole low-pass at fc.
inline float lowpass_coef(float fc, float sr) { return 1.0f - std::exp(-kTwoPi * fc / sr); }
// phase += inc, minus 1 once it reaches 1.
inline void advance_phase(float& phase, float inc) {
    // One subtraction is enough because the increments used here are a few hertz divided by the
    // sample rate, far below 1. Keeping the remainder avoids drift: 0.9 + 0.2 gives 0.1, not 0.
    phase += inc;
    if (phase >= 1.0f) phase -= 1.0f;
}

// Ch rings of up to max_ms each.
template <int Ch>
std::array<VoiceRings, Ch> make_rings(float max_ms) {
    // VoiceRings can be neither copied nor moved, so each ring has to be built in place from a
    // temporary in the braces. Naming a ring first and returning it in the array would not
    // compile.
    if constexpr (Ch == 1) return {VoiceRings(max_ms)};
    else return {VoiceRings(max_ms), VoiceRings(max_ms)};
}

// Loads and stores of one group of eight lanes (V = vi8 for the masks).
template <class V = vf8, class E>
inline V load8(const E* p) {
    // Catches a mask array whose element size does not match V; memcpy would otherwise read the
    // wrong number of bytes. The copy also means p needs no particular alignment.
    static_assert(sizeof(V) == 8 * sizeof(E), "eight lanes");
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store8(float* p, vf8 v) { std::memcpy(p, &v, sizeof v); }
// Writes v only in the lanes whose mask is set.
inline void store8_masked(float* p, vf8 v, vi8 mask) { store8(p, mask ? v : load8(p)); }
inline bool any_lane(vi8 m) {
    for (int j = 0; j < 8; ++j)
        if (m[j]) return true;
    return false;
}
// Lets compressor_gain work with a plain float as V, where the comparison yields a bool instead of
// a lane mask.
inline bool any_lane(bool m) { return m; }

// The compressor gain of the members: (env / T)^(1/R - 1) where env is
// above T, else 1; without a lane above T the power is not evaluated.
template <class V>
inline V compressor_gain(V env, float threshold, float exponent) {
    // The result turns a level env into T x (env / T)^(1/R). With R = 2 the exponent is -0.5, so
    // env = 4T gives 2^(-0.5 x 2) = 0.5 and the level lands at 2T.
    const auto over = env > filt::splat<V>(threshold);
    const V one = filt::splat<V>(1.0f);
    if (!any_lane(over)) return one;
    const V g = lane_exp2(exponent * lane_log2(env / threshold));
    // Once one lane is over T the power is computed for all eight, including lanes whose envelope
    // is 0. This select throws those results away, so it must stay after the power.
    return over ? g : one;
}

// A member with Ch rings of up to max_ms each.
template <class Base, int Ch>
class WithRings : public Base {
public:
    explicit WithRings(float max_ms) : lines_(make_rings<Ch>(max_ms)) {}
    size_t reserved_bytes() const override {
        size_t n = 0;
        for (const auto& l : lines_) n += l.reserved_bytes();
        return n;
    }
    // Is 0 until the first process call has sized the rings.
    int line_length(int c = 0) const { return lines_[c].length(); }
    const VoiceRings& ring(int c = 0) const { return lines_[c]; }
    void touch_voices(int from, int to) override {
        for (auto& l : lines_) l.touch_voices(from, to);
    }

protected:
    // Sizes every ring for sr (clearing them when the length changes).
    void ensure_rings(float sr) {
        // Has to run at the start of process, before a member reads length() for its delay limits:
        // a ring starts with length 0, and push and read both index by that length.
        for (auto& l : lines_) l.ensure(l.length_for(sr));
    }
    std::array<VoiceRings, Ch> lines_;
};

// ---- Curve effects: Drive, Crumble, Fold -------------------------------------

template <class Maker, int Ch>
class CurveEffect : public SmashInner {
public:
    // The curve is built once per frame from the current Amount and shared by all voices and
    // channels. Only the oversampling state in bank[c] is separate for each channel and voice.
    void process(int frames, float sr) override {
        drive_block<Ch>(*this, frames, sr, CoefSet::kButterworth, [this](float a, const FrameLanes& L, auto& x, auto& y) {
            const auto rec = Maker::make(a);
            L.each([&](int v) {
                for (int c = 0; c < Ch; ++c) y[c][v] = os_drive_step(x[c][v], bank[c], v, L.n, L.k, rec);
            });
        });
    }
    void panic() override {
        for (auto& b : bank) b.clear();
    }
    OsBank bank[Ch];
};

// Maps Amount to an input drive of 1 + K a and stores its reciprocal beside it, so the curve need
// not divide per sample. With K = 99, Amount 0 gives drive 1 and Amount 1 gives 100 and 0.01.
template <class Curve, int K>
struct DriveMaker {
    static Curve make(float a) {
        const float d = 1.0f + static_cast<float>(K) * a;
        return Curve{d, 1.0f / d};
    }
};
// TriFold with drive 1 + K a and bias B / 2.
template <int K, int B2>
struct FoldMaker {
    // B2 counts half units because the bias is passed as an integer template argument: 1 means a
    // bias of 0.5 and 0 means none.
    static TriFold make(float a) {
        const float d = 1.0f + static_cast<float>(K) * a;
        return TriFold{d, 1.0f / d, 0.5f * static_cast<float>(B2)};
    }
};

// These classes share one drive law and differ in curve and range: K = 99, 19 and 9 reach a drive
// of 100, 20 and 10 at full Amount.
class DistHardFx final : public CurveEffect<DriveMaker<HardClip, 99>, 1> {};
class DistHardFxStereo final : public CurveEffect<DriveMaker<HardClip, 99>, 2> {};
class FuzzFx final : public CurveEffect<DriveMaker<FuzzExp, 99>, 1> {};
class FuzzFxStereo final : public CurveEffect<DriveMaker<FuzzExp, 99>, 2> {};
class GermaniumFx final : public CurveEffect<DriveMaker<GermAsym, 19>, 1> {};
class GermaniumFxStereo final : public CurveEffect<DriveMaker<GermAsym, 19>, 2> {};
class OverdriveFx final : public CurveEffect<DriveMaker<OverdriveRat, 9>, 1> {};
class OverdriveFxStereo final : public CurveEffect<DriveMaker<OverdriveRat, 9>, 2> {};
class TapeFx final : public CurveEffect<DriveMaker<TapeCubic, 9>, 1> {};
class TapeFxStereo final : public CurveEffect<DriveMaker<TapeCubic, 9>, 2> {};
class TubeFx final : public CurveEffect<DriveMaker<TubeWarm, 9>, 1> {};
class TubeFxStereo final : public CurveEffect<DriveMaker<TubeWarm, 9>, 2> {};
// Crumble reaches a drive of 16 with a bias of 0.5, Fold a drive of 12 without bias.
class CrumbleFx final : public CurveEffect<FoldMaker<15, 1>, 1> {};
class CrumbleFxStereo final : public CurveEffect<FoldMaker<15, 1>, 2> {};
class FoldFx final : public CurveEffect<FoldMaker<11, 0>, 1> {};
class FoldFxStereo final : public CurveEffect<FoldMaker<11, 0>, 2> {};

// ---- Shred and Warp: a fold with a low-pass before the decimation filter ----

struct ShredMaker {
    static SawFold make(float a) {
        const float d = 1.0f + 11.0f * a;
        return SawFold{d, 1.0f / d};
    }
    // Falls by equal ratios rather than equal steps: 8000 Hz at Amount 0, about 4472 Hz at 0.5 and
    // 2500 Hz at 1. Stronger folding is thus paired with a darker filter.
    static float corner(float a) { return 8000.0f * std::pow(0.3125f, a); }
};
struct WarpMaker {
    static SineFold make(float a) {
        // The factor is pi / 2, so the drive runs from pi / 2 at Amount 0 to 5 pi / 2 at Amount 1.
        const float d = (1.0f + 4.0f * a) * 1.5707964f;
        return SineFold{d, 1.0f / d};
    }
    // Runs from 10000 Hz at Amount 0 down to 3000 Hz at Amount 1.
    static float corner(float a) { return 10000.0f * std::pow(0.3f, a); }
};

// Works like CurveEffect, but passes os_step one more filter state and coefficient per channel.
// Maker supplies both the fold curve and the corner of that filter.
template <class Maker, int Ch>
class LowpassFoldEffect : public SmashInner {
public:
    // The extra low-pass at N x sr for Amount a.
    static float lp_coef(float a, int n, float sr) {
        // The rate is n x sr because the filter runs on oversampled samples. With sr alone the
        // corner would sit n times too high.
        return 1.0f - std::exp(-kTwoPi * Maker::corner(a) / (static_cast<float>(n) * sr));
    }
    void process(int frames, float sr) override {
        drive_block<Ch>(*this, frames, sr, CoefSet::kButterworth, [this, sr](float a, const FrameLanes& L, auto& x, auto& y) {
            const auto rec = Maker::make(a);
            const float k = lp_coef(a, L.n, sr);
            L.each([&](int v) {
                for (int c = 0; c < Ch; ++c) y[c][v] = os_step(x[c][v], bank[c], v, L.n, L.k, rec, lp[c], k);
            });
        });
    }
    void panic() override {
        for (auto& b : bank) b.clear();
        for (auto& l : lp) std::fill_n(l, kLanes, 0.0f);
    }
    OsBank bank[Ch];
    // State of the extra low-pass for each channel and voice, carried from frame to frame inside
    // os_step.
    float lp[Ch][kLanes] = {};
};

class ShredFx final : public LowpassFoldEffect<ShredMaker, 1> {};
class ShredFxStereo final : public LowpassFoldEffect<ShredMaker, 2> {};
class WarpFx final : public LowpassFoldEffect<WarpMaker, 1> {};
class WarpFxStereo final : public LowpassFoldEffect<WarpMaker, 2> {};

// ---- Smash: linked compressor into the tanh stage ----------------------------

template <int Ch>
class SmashEffect : public SmashInner {
public:
    // The settings one Amount value yields, worked out once per frame and shared by all voices.
    struct Frame {
        float threshold, ratio, makeup;
        SatTanh rec;
    };
    static Frame frame_values(float a) {
        // Threshold goes from -6 dB (0.501) to -24 dB (0.063), ratio from 2 to 8, makeup from 0 to
        // 8 dB (2.51) and tanh drive from 1 to 3. Amount 0 therefore still compresses 2:1 above -6
        // dB.
        return Frame{std::pow(10.0f, (-6.0f - 18.0f * a) / 20.0f), 2.0f + 6.0f * a, std::pow(10.0f, 8.0f * a / 20.0f),
                     SatTanh::with_drive(1.0f + 2.0f * a)};
    }
    void process(int frames, float sr) override {
        // Attack is 5 ms and release 50 ms. Both depend only on the rate, so they stay outside the
        // per-frame callback.
        const float att = follower_coef(0.005f, sr);
        const float rel = follower_coef(0.05f, sr);
        drive_block<Ch>(*this, frames, sr, CoefSet::kOnePole, [&](float a, const FrameLanes& L, auto& x, auto& y) {
            const Frame fr = frame_values(a);
            const float expo = 1.0f / fr.ratio - 1.0f;
            for (int g = 0; g < L.groups; ++g) {
                if (!L.group_active[g]) continue;
                const int o = 8 * g;
                const vi8 mask = load8<vi8>(L.masks + o);
                vf8 d = filt::vabs(load8(x[0] + o));
                // The louder channel drives one envelope, so both channels get the same gain and
                // the stereo image does not shift. The index is Ch - 1 because this branch is also
                // compiled for mono, where x[1] would be out of range.
                if (Ch == 2) d = filt::vmax(d, filt::vabs(load8(x[Ch - 1] + o)));
                const vf8 e0 = load8(env + o);
                const vf8 e1 = e0 + (d > e0 ? filt::splat<vf8>(att) : filt::splat<vf8>(rel)) * (d - e0);
                // Only active lanes keep the new envelope; a voice that is off holds its last
                // value until it plays again or panic clears it.
                store8_masked(env + o, e1, mask);
                const vf8 gain = compressor_gain(e1, fr.threshold, expo) * fr.makeup;
                // The gain is written back into x, and the saturation loop below reads x.
                // Compression must therefore finish before that loop runs.
                for (int c = 0; c < Ch; ++c) store8(x[c] + o, load8(x[c] + o) * gain);
            }
            L.each([&](int v) {
                for (int c = 0; c < Ch; ++c) y[c][v] = os_drive_step(x[c][v], bank[c], v, L.n, L.k, fr.rec);
            });
        });
    }
    void panic() override {
        for (auto& b : bank) b.clear();
        std::fill_n(env, kLanes, 0.0f);
    }
    OsBank bank[Ch];
    alignas(32) float env[kLanes] = {};
};

class SmashFx final : public SmashEffect<1> {};
class SmashFxStereo final : public SmashEffect<2> {};

// ---- Glue and Fat: bus compressors with soft saturation ----------------------

template <bool kFat, int Ch>
class BusCompressor : public SmashInner {
public:
    // Linear amplitudes, compared directly with the envelope: about -12 dB for Fat and -18 dB for
    // Glue.
    static constexpr float kThreshold = kFat ? 0.25118864f : 0.12589253f;
    static constexpr float kRelease = kFat ? 0.25f : 0.1f;
    // Glue links its detector (one envelope per voice); Fat keeps one per channel.
    static constexpr int kEnvs = kFat ? Ch : 1;

    void process(int frames, float sr) override {
        const float att = follower_coef(0.03f, sr);
        const float rel = follower_coef(kRelease, sr);
        const float c200 = lowpass_coef(200.0f, sr);
        const float c10k = lowpass_coef(10000.0f, sr);
        drive_block<Ch>(*this, frames, sr, CoefSet::kOnePole, [&](float a, const FrameLanes& L, auto& x, auto& y) {
            // At Amount 0 the ratio is 1, so the exponent is 0 and the gain is 1 at any level. At
            // Amount 1 Fat reaches 2.5:1 with 3 dB of makeup, Glue 3:1 with 4.5 dB.
            const float ratio = kFat ? 1.0f + 1.5f * a : 1.0f + 2.0f * a;
            const float makeup = std::pow(10.0f, (kFat ? 0.15f : 0.225f) * a);
            const SatTanh rec = SatTanh::with_drive(kFat ? 1.0f + 0.5f * a : 1.0f + 0.4f * a);
            const float expo = 1.0f / ratio - 1.0f;
            for (int g = 0; g < L.groups; ++g) {
                if (!L.group_active[g]) continue;
                const int o = 8 * g;
                const vi8 mask = load8<vi8>(L.masks + o);
                vf8 xs[Ch];
                for (int c = 0; c < Ch; ++c) {
                    xs[c] = load8(x[c] + o);
                    if (kFat) {
                        const vf8 b0 = load8(bass[c] + o);
                        const vf8 b1 = b0 + c200 * (xs[c] - b0);
                        store8_masked(bass[c] + o, b1, mask);
                        // Fat adds its low band back before detection, so the lifted bass also
                        // pushes the compressor. At Amount 1 content far below 200 Hz is about
                        // doubled.
                        xs[c] = xs[c] + a * b1;
                    }
                }
                vf8 gain[kEnvs];
                for (int e = 0; e < kEnvs; ++e) {
                    vf8 d = filt::vabs(xs[e]);
                    // Glue has a single envelope, so in stereo it follows the louder channel. Fat
                    // skips this and lets each channel's own level set its gain.
                    if (!kFat && Ch == 2) d = filt::vmax(d, filt::vabs(xs[Ch - 1]));
                    const vf8 e0 = load8(env[e] + o);
                    const vf8 e1 = e0 + (d > e0 ? filt::splat<vf8>(att) : filt::splat<vf8>(rel)) * (d - e0);
                    store8_masked(env[e] + o, e1, mask);
                    gain[e] = compressor_gain(e1, kThreshold, expo) * makeup;
                }
                for (int c = 0; c < Ch; ++c) {
                    vf8 v = xs[c] * gain[kFat ? c : 0];
                    if (!kFat) {
                        const vf8 l0 = load8(low[c] + o), h0 = load8(high[c] + o);
                        const vf8 l1 = l0 + c200 * (v - l0);
                        const vf8 h1 = h0 + c10k * (v - h0);
                        store8_masked(low[c] + o, l1, mask);
                        store8_masked(high[c] + o, h1, mask);
                        // A tilt after the gain, so the detector does not see it. At Amount 1 deep
                        // lows scale by 1 - 0.1585 = 0.8415, about -1.5 dB, and the part above the
                        // 10 kHz low-pass gains 0.2589 of itself.
                        v = v - 0.1585f * a * l1 + 0.2589f * a * (v - h1);
                    }
                    store8(x[c] + o, v);
                }
            }
            L.each([&](int v) {
                for (int c = 0; c < Ch; ++c) y[c][v] = os_drive_step(x[c][v], bank[c], v, L.n, L.k, rec);
            });
        });
    }
    void panic() override {
        for (auto& b : bank) b.clear();
        for (int c = 0; c < Ch; ++c) {
            std::fill_n(bass[c], kLanes, 0.0f);
            std::fill_n(low[c], kLanes, 0.0f);
            std::fill_n(high[c], kLanes, 0.0f);
        }
        for (auto& e : env) std::fill_n(e, kLanes, 0.0f);
    }
    OsBank bank[Ch];
    alignas(32) float env[kEnvs][kLanes] = {};
    alignas(32) float bass[Ch][kLanes] = {};  // Fat: the 200 Hz low-pass of the input
    alignas(32) float low[Ch][kLanes] = {};   // Glue tone: 200 Hz
    alignas(32) float high[Ch][kLanes] = {};  // Glue tone: 10 kHz
};

class GlueFx final : public BusCompressor<false, 1> {};
class GlueFxStereo final : public BusCompressor<false, 2> {};
class FatFx final : public BusCompressor<true, 1> {};
class FatFxStereo final : public BusCompressor<true, 2> {};

// ---- Air: high-band exciter --------------------------------------------------

template <int Ch>
class AirEffect : public SmashInner {
public:
    void process(int frames, float sr) override {
        const float c5k = lowpass_coef(5000.0f, sr);
        drive_block<Ch>(*this, frames, sr, CoefSet::kOnePole, [&](float a, const FrameLanes& L, auto& x, auto& y) {
            const SatTanh rec = SatTanh::with_drive(1.0f + 1.5f * a);
            L.each([&](int v) {
                for (int c = 0; c < Ch; ++c) {
                    const float in = x[c][v];
                    // The low-pass is updated first, and the high band is what remains after
                    // subtracting its new value.
                    lp[c][v] += c5k * (in - lp[c][v]);
                    const float h = in - lp[c][v];
                    const float s = os_drive_step(h, bank[c], v, L.n, L.k, rec);
                    // Adds the mean of the clean and the saturated high band, scaled by 1.5 a.
                    // With a = 1, h = 0.2 and s = 0.16 that is 1.5 x 0.18 = 0.27 on top of the
                    // input; with a = 0 the input passes unchanged.
                    y[c][v] = in + 1.5f * a * (h + 0.5f * (s - h));
                }
            });
        });
    }
    void panic() override {
        for (auto& b : bank) b.clear();
        for (auto& l : lp) std::fill_n(l, kLanes, 0.0f);
    }
    OsBank bank[Ch];
    float lp[Ch][kLanes] = {};
};

class AirFx final : public AirEffect<1> {};
class AirFxStereo final : public AirEffect<2> {};

// ---- Bloom: multi-tap echo with filtered, cross-mixed feedback ---------------

template <int Ch>
class BloomEffect : public WithRings<SmashInner, Ch> {
    using Rings = WithRings<SmashInner, Ch>;
    using Rings::lines_;

public:
    // Must exceed the longest tap, 250 ms on the left and 273 ms on the right; a longer tap would
    // be clamped to the ring below.
    static constexpr float kMaxMs = Ch == 1 ? 280.0f : 300.0f;
    static constexpr float kTapsL[5] = {0.017f, 0.031f, 0.053f, 0.079f, 0.25f};
    static constexpr float kTapsR[5] = {0.019f, 0.037f, 0.047f, 0.089f, 0.273f};

    BloomEffect() : Rings(kMaxMs) {}

    void process(int frames, float sr) override {
        float taps[Ch][5];
        this->ensure_rings(sr);
        for (int c = 0; c < Ch; ++c) {
            // read accepts delays from 1 to length - 2, so taps are held in that range. At 48 kHz
            // the 17 ms tap is 816 samples and the 250 ms tap 12000.
            const float most = static_cast<float>(lines_[c].length() - 2);
            for (int j = 0; j < 5; ++j) taps[c][j] = std::min(std::max((c ? kTapsR : kTapsL)[j] * sr, 1.0f), most);
        }
        drive_block<Ch>(*this, frames, sr, CoefSet::kNone, [&](float a, const FrameLanes& L, auto& x, auto& y) {
            const float k = lowpass_coef(8000.0f * std::pow(0.1f, a), sr);
            L.each([&](int v) {
                float fb[Ch];
                // Feedback for both channels is taken before either low-pass moves on. Merged into
                // the next loop, the right channel would mix in the left channel's current frame
                // while the left still used the previous one.
                for (int c = 0; c < Ch; ++c) fb[c] = 0.62f * a * lp[c][v];
                for (int c = 0; c < Ch; ++c) {
                    // The cross-mix weights add up to 1, so the mix spreads echoes between the
                    // sides without raising the loop gain.
                    const float in = Ch == 1 ? x[c][v] + fb[0] : x[c][v] + 0.85f * fb[c] + 0.15f * fb[Ch - 1 - c];
                    VoiceRings& line = lines_[c];
                    // Pushed before reading because delays count back from the advanced write
                    // position: a delay of 1 is the sample just written.
                    line.push(v, in);
                    // The tap weights sum to 4 x 0.25 + 0.35 = 1.35. With the feedback factor of
                    // 0.62 at Amount 1 the loop gain is at most about 0.84, so echoes die away;
                    // raising either figure until the product reaches 1 would let them build up.
                    const float s = 0.25f * (line.read(v, taps[c][0]) + line.read(v, taps[c][1]) +
                                             line.read(v, taps[c][2]) + line.read(v, taps[c][3])) +
                                    0.35f * line.read(v, taps[c][4]);
                    lp[c][v] += k * (s - lp[c][v]);
                    // The output takes the taps before the low-pass, which only darkens what is
                    // fed back.
                    y[c][v] = 1.6f * s;
                }
            });
        });
    }
    void panic() override {
        for (auto& l : lines_) l.clear();
        for (auto& l : lp) std::fill_n(l, kLanes, 0.0f);
    }
    float lp[Ch][kLanes] = {};
};

class BloomFx final : public BloomEffect<1> {};
class BloomFxStereo final : public BloomEffect<2> {};

// ---- Chaos: swept, saturated feedback delay ----------------------------------

template <int Ch>
class ChaosEffect : public WithRings<SmashInner, Ch> {
    using Rings = WithRings<SmashInner, Ch>;
    using Rings::lines_;

public:
    // Covers the longest sweep, 80 + 40 = 120 ms at Amount 1.
    static constexpr float kMaxMs = 130.0f;
    // 1 / tanh(1.5), which scales the output stage so that a filtered value of 1 comes out as 1.
    static constexpr float kInvTanh15 = 1.0f / 0.90514825f;

    ChaosEffect() : Rings(kMaxMs) {}

    void process(int frames, float sr) override {
        this->ensure_rings(sr);
        drive_block<Ch>(*this, frames, sr, CoefSet::kNone, [&](float a, const FrameLanes& L, auto& x, auto& y) {
            float mod[2];
            // Left follows the sine and right the cosine of one phase, so the two sweeps run a
            // quarter cycle apart. The phase belongs to the member, so all voices sweep together.
            mod[0] = std::sin(kTwoPi * phase);
            mod[1] = std::cos(kTwoPi * phase);
            advance_phase(phase, (0.125f + 1.875f * a) / sr);
            for (int c = 0; c < Ch; ++c) {
                const float s = mod[c];
                const float k = lowpass_coef(200.0f + 8000.0f * (0.5f + 0.5f * s), sr);
                // At Amount 0 the delay swings between 4 and 6 ms, at Amount 1 between 40 and 120
                // ms. The low-pass corner follows the same sine from 200 to 8200 Hz.
                float d = (5.0f + 75.0f * a + (1.0f + 39.0f * a) * s) * 0.001f * sr;
                d = std::min(std::max(d, 1.0f), static_cast<float>(lines_[c].length() - 2));
                for (int g = 0; g < L.groups; ++g) {
                    if (!L.group_active[g]) continue;
                    const int o = 8 * g;
                    const vi8 mask = load8<vi8>(L.masks + o);
                    const vf8 p0 = load8(lp[c] + o);
                    alignas(32) float fb[8], tap[8] = {};
                    // The tanh limits the fed-back signal however large the filter state gets.
                    store8(fb, lane_tanh(0.6f * a * p0));
                    for (int j = 0; j < 8; ++j) {
                        // Ring access is scalar because every voice has its own write position.
                        // Skipped lanes neither write nor advance, and their tap stays 0.
                        if (!L.masks[o + j]) continue;
                        lines_[c].push(o + j, x[c][o + j] + fb[j]);
                        tap[j] = lines_[c].read(o + j, d);
                    }
                    const vf8 p1 = p0 + k * (load8(tap) - p0);
                    store8_masked(lp[c] + o, p1, mask);
                    // Lanes that are off keep what y already held instead of receiving a computed
                    // value.
                    store8(y[c] + o, mask ? lane_tanh(1.5f * p1) * kInvTanh15 : load8(y[c] + o));
                }
            }
        });
    }
    void panic() override {
        for (auto& l : lines_) l.clear();
        for (auto& l : lp) std::fill_n(l, kLanes, 0.0f);
        phase = 0.0f;
    }
    float phase = 0.0f;
    alignas(32) float lp[Ch][kLanes] = {};
};

class ChaosFx final : public ChaosEffect<1> {};
class ChaosFxStereo final : public ChaosEffect<2> {};

// ---- Crush: Decimate, Lo-Fi, Spank, Phone, Vinyl -------------------------------

template <int Ch>
class DecimateEffect : public SmashInner {
public:
    void process(int frames, float sr) override {
        drive_block<Ch>(*this, frames, sr, CoefSet::kNone, [&](float a, const FrameLanes& L, auto& x, auto& y) {
            const float s = std::sin(kTwoPi * wobble);
            advance_phase(wobble, 0.03f / sr);
            // The reciprocal of the hold length in frames. Amount 0 gives 1, so each frame is
            // sampled and the input passes; Amount 1 holds for 37.5 to 62.5 frames as the wobble
            // moves. The divisor does not fall below 1 for Amounts from 0 to 1, so one subtraction
            // per frame is enough.
            const float step = 1.0f / ((1.0f + 49.0f * a) * (1.0f + 0.25f * s * a));
            L.each([&](int v) {
                for (int c = 0; c < Ch; ++c) {
                    acc[c][v] += step;
                    if (acc[c][v] >= 1.0f) {
                        // Keeping the remainder instead of resetting to 0 lets fractional hold
                        // lengths average out correctly.
                        acc[c][v] -= 1.0f;
                        held[c][v] = x[c][v];
                    }
                    y[c][v] = held[c][v];
                }
            });
        });
    }
    void panic() override {
        for (int c = 0; c < Ch; ++c) {
            std::fill_n(acc[c], kLanes, 0.0f);
            std::fill_n(held[c], kLanes, 0.0f);
        }
        wobble = 0.0f;
    }
    float acc[Ch][kLanes] = {};
    float held[Ch][kLanes] = {};
    float wobble = 0.0f;
};

class DecimateFx final : public DecimateEffect<1> {};
class DecimateFxStereo final : public DecimateEffect<2> {};

// A member with a per-voice generator seeded from the instance tag.
template <uint32_t kSeedConstant>
class NoisyMember : public SmashInner {
public:
    // The tag separates instances and the constant separates member classes, so their noise
    // differs. The seed is kept in rng, so a reseed in panic restarts the same sequence.
    NoisyMember() { rng.seed_all(smash_next_instance_tag() ^ kSeedConstant); }
    VoiceRng rng;
};

template <int Ch, uint32_t kSeed>
class LoFiEffect : public WithRings<NoisyMember<kSeed>, Ch> {
    using Rings = WithRings<NoisyMember<kSeed>, Ch>;
    using Rings::lines_;

public:
    // The deepest modulation needs 12 ms plus one sample: 2 x 4 ms from wow and 2 x 2 ms from
    // flutter.
    LoFiEffect() : Rings(16.0f) {}

    void process(int frames, float sr) override {
        this->ensure_rings(sr);
        // One limit serves both channels, since their rings share the same maximum and rate and so
        // the same length.
        const float most = static_cast<float>(lines_[0].length() - 2);
        drive_block<Ch>(*this, frames, sr, CoefSet::kOnePole, [&](float a, const FrameLanes& L, auto& x, auto& y) {
            const float hp = lowpass_coef(20.0f + 180.0f * a, sr);
            // The low-pass falls from 18000 to 4000 Hz with Amount while the high-pass rises from
            // 20 to 200 Hz, narrowing the band from both ends.
            const float lpc = lowpass_coef(18000.0f * std::pow(2.0f / 9.0f, a), sr);
            const float s1 = std::sin(kTwoPi * wow), s2 = std::sin(kTwoPi * flutter);
            advance_phase(wow, 0.4f / sr);
            advance_phase(flutter, 7.0f / sr);
            // The leading 1 keeps the delay valid when both sines are at -1. At Amount 0 it is
            // exactly one sample, which returns the sample just pushed; at 48 kHz and Amount 1 it
            // reaches 577.
            const float d = std::min(std::max(1.0f + (0.004f * a * sr) * (1.0f + s1) + (0.002f * a * sr) * (1.0f + s2), 1.0f), most);
            const SatTanh rec = SatTanh::with_drive(1.0f + 1.5f * a);
            L.each([&](int v) {
                for (int c = 0; c < Ch; ++c) {
                    lines_[c].push(v, x[c][v]);
                    const float delayed = lines_[c].read(v, d);
                    hps[c][v] += hp * (delayed - hps[c][v]);
                    const float u = delayed - hps[c][v];
                    lps[c][v] += lpc * (u - lps[c][v]);
                    const float sat = os_drive_step(lps[c][v], bank[c], v, L.n, L.k, rec);
                    // Noise is added after the saturator, at up to 0.015 of full scale. Channels
                    // draw in turn from the voice's single generator, so left and right hiss
                    // differ.
                    y[c][v] = sat + 0.015f * a * VoiceRng::bipolar(this->rng.next(v));
                }
            });
        });
    }
    void panic() override {
        for (auto& b : bank) b.clear();
        for (auto& l : lines_) l.clear();
        for (int c = 0; c < Ch; ++c) {
            std::fill_n(hps[c], kLanes, 0.0f);
            std::fill_n(lps[c], kLanes, 0.0f);
        }
        wow = flutter = 0.0f;
        this->rng.reseed();
    }
    OsBank bank[Ch];
    float hps[Ch][kLanes] = {};
    float lps[Ch][kLanes] = {};
    float wow = 0.0f, flutter = 0.0f;
};

class LoFiFx final : public LoFiEffect<1, 0x10F1> {};
class LoFiFxStereo final : public LoFiEffect<2, 0x10F2> {};

template <int Ch>
class SpankEffect : public SmashInner {
public:
    void process(int frames, float sr) override {
        // The fast follower has 0.5 ms attack and 50 ms release, the slow one 5 ms and 200 ms.
        const float c05 = follower_coef(0.0005f, sr), c50 = follower_coef(0.05f, sr);
        const float c5 = follower_coef(0.005f, sr), c200 = follower_coef(0.2f, sr);
        drive_block<Ch>(*this, frames, sr, CoefSet::kOnePole, [&](float a, const FrameLanes& L, auto& x, auto& y) {
            const SatTanh rec = SatTanh::with_drive(1.0f + a);
            L.each([&](int v) {
                float e = std::fabs(x[0][v]);
                if (Ch == 2) e = std::max(e, std::fabs(x[Ch - 1][v]));
                fast[v] += (e > fast[v] ? c05 : c50) * (e - fast[v]);
                slow[v] += (e > slow[v] ? c5 : c200) * (e - slow[v]);
                // The boost exists only while the fast envelope leads, which is at an onset; in
                // decay it drops below the slow one and the clamp gives 0. A jump from silence to
                // 1 at 48 kHz yields 0.0408 - 0.0042 in the first frame, a boost of about 0.147 at
                // Amount 1.
                const float boost = 4.0f * a * std::max(fast[v] - slow[v], 0.0f);
                for (int c = 0; c < Ch; ++c) {
                    // Adds the boost with the sample's own sign, so it pushes away from zero on
                    // both half waves.
                    const float in = x[c][v] + std::copysign(boost, x[c][v]);
                    y[c][v] = os_drive_step(in, bank[c], v, L.n, L.k, rec);
                }
            });
        });
    }
    void panic() override {
        for (auto& b : bank) b.clear();
        std::fill_n(fast, kLanes, 0.0f);
        std::fill_n(slow, kLanes, 0.0f);
    }
    OsBank bank[Ch];
    float fast[kLanes] = {};
    float slow[kLanes] = {};
};

class SpankFx final : public SpankEffect<1> {};
class SpankFxStereo final : public SpankEffect<2> {};

template <int Ch, uint32_t kSeed>
class TelephoneEffect : public NoisyMember<kSeed> {
public:
    void process(int frames, float sr) override {
        // Prewarped coefficient that puts the filter centre at 1200 Hz; it holds only while 1200
        // Hz is below half the sample rate.
        const float g = std::tan(3.1415927f * 1200.0f / sr);
        const float f = lowpass_coef(3.0f, sr);
        drive_block<Ch>(*this, frames, sr, CoefSet::kOnePole, [&](float a, const FrameLanes& L, auto& x, auto& y) {
            // Damping of the state-variable filter. It falls from 1 to 0.25, which narrows the
            // band and raises its peak gain, 1 / k, from 1 to 4 ahead of the saturator.
            const float k = 1.0f / (1.0f + 3.0f * a);
            const float a1 = 1.0f / (1.0f + g * (g + k)), a2 = g * a1, a3 = g * a2;
            const SatTanh rec = SatTanh::with_drive(1.0f + 2.0f * a);
            L.each([&](int v) {
                float sat[Ch];
                for (int c = 0; c < Ch; ++c) {
                    const float h = x[c][v] - ic2[c][v];
                    const float band = a1 * ic1[c][v] + a2 * h;
                    const float low = ic2[c][v] + a2 * ic1[c][v] + a3 * h;
                    // Trapezoidal update of the two integrator states. It needs the old ic1 and
                    // ic2 in band and low, so both outputs must be computed first.
                    ic1[c][v] = 2.0f * band - ic1[c][v];
                    ic2[c][v] = 2.0f * low - ic2[c][v];
                    sat[c] = os_drive_step(band, bank[c], v, L.n, L.k, rec);
                }
                fade[v] += f * (VoiceRng::bipolar(this->rng.next(v)) - fade[v]);
                // The slow random walk becomes a gain between 1 - 0.35 a and 1, sitting at 1 -
                // 0.175 a when fade is 0. One value per voice serves both channels, so they fade
                // together.
                const float gain = 1.0f - 0.35f * a * (0.5f + 0.5f * std::tanh(6.0f * fade[v]));
                for (int c = 0; c < Ch; ++c) y[c][v] = sat[c] * gain;
            });
        });
    }
    void panic() override {
        for (auto& b : bank) b.clear();
        for (int c = 0; c < Ch; ++c) {
            std::fill_n(ic1[c], kLanes, 0.0f);
            std::fill_n(ic2[c], kLanes, 0.0f);
        }
        std::fill_n(fade, kLanes, 0.0f);
        this->rng.reseed();
    }
    OsBank bank[Ch];
    float ic1[Ch][kLanes] = {};
    float ic2[Ch][kLanes] = {};
    float fade[kLanes] = {};
};

class TelephoneFx final : public TelephoneEffect<1, 0x7E1E> {};
class TelephoneFxStereo final : public TelephoneEffect<2, 0x7E1F> {};

template <int Ch, uint32_t kSeed>
class VinylEffect : public WithRings<NoisyMember<kSeed>, Ch> {
    using Rings = WithRings<NoisyMember<kSeed>, Ch>;
    using Rings::lines_;

public:
    // The wow needs at most 3 ms plus one sample.
    VinylEffect() : Rings(6.0f) {}

    void process(int frames, float sr) override {
        this->ensure_rings(sr);
        const float most = static_cast<float>(lines_[0].length() - 2);
        const float w = std::exp(-kTwoPi * 200.0f / sr);
        drive_block<Ch>(*this, frames, sr, CoefSet::kNone, [&](float a, const FrameLanes& L, auto& x, auto& y) {
            const float lpc = lowpass_coef(18000.0f * std::pow(1.0f / 3.0f, a), sr);
            const float s = std::sin(kTwoPi * wow);
            advance_phase(wow, 0.6f / sr);
            const float d = std::min(std::max(1.0f + (0.0015f * a * sr) * (1.0f + s), 1.0f), most);
            L.each([&](int v) {
                float crackle[Ch] = {};
                // A chance per frame, so crackle density grows with the sample rate: at 48 kHz and
                // Amount 1 about 19 per second for each voice. At Amount 0 the test cannot
                // succeed, because the draw is never below 0.
                if (VoiceRng::unipolar(this->rng.next(v)) < 0.0004f * a) {
                    const float b = VoiceRng::bipolar(this->rng.next(v));
                    crackle[0] = std::copysign(0.35f * a * (0.7f + 0.3f * std::fabs(b)), b);
                    if (Ch == 2) {
                        const float b3 = VoiceRng::bipolar(this->rng.next(v));
                        // The right channel has its own magnitude, 0.245 to 0.35 at Amount 1, but
                        // takes its sign from b, so both sides click in the same direction.
                        crackle[Ch - 1] = std::copysign(0.35f * a * (0.7f + 0.3f * std::fabs(b3)), b);
                    }
                }
                for (int c = 0; c < Ch; ++c) {
                    lines_[c].push(v, x[c][v]);
                    const float delayed = lines_[c].read(v, d);
                    low[c][v] += (1.0f - w) * (delayed - low[c][v]);
                    // The low band is lifted by up to 0.4 before the low-pass, whose corner falls
                    // from 18000 to 6000 Hz.
                    lps[c][v] += lpc * ((delayed + 0.4f * a * low[c][v]) - lps[c][v]);
                    // The crackle joins after the filters, so it stays a sharp single-sample
                    // click.
                    y[c][v] = lps[c][v] + crackle[c];
                }
            });
        });
    }
    void panic() override {
        for (auto& l : lines_) l.clear();
        for (int c = 0; c < Ch; ++c) {
            std::fill_n(low[c], kLanes, 0.0f);
            std::fill_n(lps[c], kLanes, 0.0f);
        }
        wow = 0.0f;
        // Clicks use extra draws, so voices move through their sequences at different speeds;
        // reseeding brings every voice back to its starting state.
        this->rng.reseed();
    }
    float low[Ch][kLanes] = {};
    float lps[Ch][kLanes] = {};
    float wow = 0.0f;
};

class VinylFx final : public VinylEffect<1, 0x71E1> {};
class VinylFxStereo final : public VinylEffect<2, 0x71E2> {};

}  // namespace tovra::smash
