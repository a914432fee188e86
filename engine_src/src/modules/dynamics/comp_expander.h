// Dynamics Engine: six dynamics processors in one module, chosen by Type:
// Compressor, De-Esser, Expander, Limiter, Noise Gate and Transient Shaper.
// Each type keeps its own knobs and detector state. Mono, or stereo with one
// linked detector and one gain for both channels; the Compressor, De-Esser,
// Expander and Noise Gate can listen to a sidechain. The GR outlets report
// p x (1 - gain). Voice 0 only: the input voices are summed first.
//
// Ports. Mono: in 0 In, 1 SC; out 0 Out, 1 GR.
//        Stereo: in 0 L, 1 R, 2 SC; out 0 L, 1 R, 2 GR L, 3 GR R.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "modules/effects/effect_common.h"

namespace tovra {

class CompExpander : public Module {
public:
    enum Type { kCompressor = 0, kDeEsser, kExpander, kLimiter, kNoiseGate, kTransientShaper };
    enum Param {
        kPower = 0,
        kType = 1,
        kCompThreshold = 2,
        kDeessThreshold = 3,
        kExpThreshold = 4,
        kLimThreshold = 5,
        kGateThreshold = 6,
        kTsAttack = 7,
        kCompRatio = 8,
        kDeessRatio = 9,
        kExpRatio = 10,
        kLimRelease = 11,
        kGateFloor = 12,
        kTsSustain = 13,
        kCompAttack = 14,
        kDeessAttack = 15,
        kExpAttack = 16,
        kLimCeiling = 17,
        kGateAttack = 18,
        kCompRelease = 19,
        kDeessRelease = 20,
        kExpRelease = 21,
        kGateHold = 22,
        kCompMakeup = 23,
        kDeessFrequency = 24,
        kExpRange = 25,
        kGateRelease = 26,
        kCompDetect = 27,
        kDeessQ = 28,
        kExpDetect = 29,
        kGateListen = 30,
        kCompListen = 31,
        kDeessRange = 32,
        kExpListen = 33,
        kDeessListen = 34,
        kDeessMonitor = 35,
        kMode = 36,
        kParamCount = 37
    };

    CompExpander();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock. Continuous values are stored
    // unclamped; non-finite values are refused. A changed Type or Detect
    // leaves a request that the next block carries out first.
    void set_param(int index, float value) override;
    // Application thread: the next block clears every detector state and
    // snaps the smoothers to their targets.
    void panic() override;
    // Render thread: every detector state to 0, the gate closed.
    void reset_state();

    // The fast conversions of the detectors. log2 of a positive finite
    // float; 2^y with y held within the float exponent range [-126, 127].
    static float fast_log2(float a);
    static float fast_exp2(float y);
    // 6.0206 log2(max(a, 1e-5)).
    static float level_db(float a);
    // The gain of a reduction of r dB, 2^(-r x 0.1660964).
    static float reduction_gain(float r_db);
    // The 6 dB soft knee.
    static float soft_knee(float z);

    // Read-outs for tests (render thread state).
    bool gate_open() const { return gate_.open != 0; }
    int type() const { return type_.load(); }

private:
    // A value derived from one or two keys, recomputed when they change.
    struct Cache {
        float k1 = -1e30f, k2 = -1e30f, k3 = -1e30f;
        float a = 0.0f, b = 0.0f, c = 0.0f;
        bool stale(float x, float y, float z = 0.0f) {
            if (x == k1 && y == k2 && z == k3) return false;
            k1 = x;
            k2 = y;
            k3 = z;
            return true;
        }
    };
    struct LevelState {
        float env = 0.0f, ms = 0.0f, peak = 0.0f;
    };
    struct DeessState {
        float z1 = 0.0f, z2 = 0.0f, env = 0.0f;
    };
    struct GateState {
        uint8_t open = 0;
        float hold = 0.0f;
        float env = 0.0f;
    };
    struct ShaperState {
        float fast = 0.0f, slow = 0.0f;
    };

    float attack_coef(float ms, float sr);
    float release_coef(float ms, float sr);
    float detector_coef(float sr);
    float db_to_linear(float db, float sr);
    void clear_type_state(int type);
    float advance(int index) { return sp_[index].advance(); }

    template <bool kStereo, class Step>
    void run(int frames, float sr, int type, Step step);
    template <bool kStereo>
    void render(int type, int frames, float sr);

    float level_of(LevelState& s, bool rms, float dl, float dr, float cdet);
    void pass_summed_outputs(bool stereo, int frames);

    fx::PowerFade power_;

    SmoothedParameter sp_[kParamCount];
    fx::IntParam type_{0};
    fx::IntParam comp_detect_{0}, exp_detect_{0};
    fx::IntParam comp_listen_{0}, deess_listen_{0}, exp_listen_{0}, gate_listen_{0};
    fx::IntParam monitor_{0};
    fx::IntParam stereo_{0};
    ResetRequest panic_req_, type_req_, comp_detect_req_, exp_detect_req_;

    LevelState comp_, exp_;
    DeessState deess_;
    float lim_env_ = 0.0f;
    GateState gate_;
    ShaperState shaper_;

    Cache attack_, release_, detect_, db_, bandpass_, shaper_coef_;

    // Summed inputs of the block: In or L, R, SC.
    float in_[3][kMaxFrames] = {};
};

namespace dyn {
constexpr float kDbPerOctave = 6.0206f;     // 20 log10(2)
constexpr float kOctavesPerDb = 0.1660964f;  // log2(10) / 20
constexpr float kLevelFloor = 1e-5f;
}  // namespace dyn

inline float CompExpander::fast_log2(float a) {
    uint32_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    float e = static_cast<float>(static_cast<int32_t>((bits >> 23) & 0xFFu) - 127);
    bits = (bits & 0x007FFFFFu) | 0x3F800000u;
    float m;
    std::memcpy(&m, &bits, sizeof m);
    if (m >= 1.4142135f) {
        m *= 0.5f;
        e += 1.0f;
    }
    const float t = (m - 1.0f) / (m + 1.0f);
    const float u = t * t;
    return e + 2.88539f * t * (1.0f + u * (0.33333334f + u * (0.2f + u * (0.14285715f + u * 0.11111111f))));
}

inline float CompExpander::fast_exp2(float y) {
    // Held to the float exponent range: a reduction of hundreds of dB gives
    // a gain near 0, never a wrapped exponent field.
    if (!(y >= -126.0f)) y = -126.0f;
    if (y > 127.0f) y = 127.0f;
    const int32_t n = static_cast<int32_t>(y);
    const float f = y - static_cast<float>(n);
    const float p = 1.0f + f * (0.6931472f + f * (0.2402265f + f * (0.05550411f + f * (0.009618129f + f * 0.0013333558f))));
    const uint32_t bits = 0x3F800000u + (static_cast<uint32_t>(n) << 23);
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

inline float CompExpander::level_db(float a) { return dyn::kDbPerOctave * fast_log2(std::max(a, dyn::kLevelFloor)); }

inline float CompExpander::reduction_gain(float r_db) { return fast_exp2(-r_db * dyn::kOctavesPerDb); }

inline float CompExpander::soft_knee(float z) {
    if (z <= -3.0f) return 0.0f;
    if (z >= 3.0f) return z;
    return (z + 3.0f) * (z + 3.0f) / 12.0f;
}

}  // namespace tovra
