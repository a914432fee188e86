// Big Reverb: a stereo big-hall reverb of eight cross-coupled delay lines.
// Every line's filtered output feeds every line's input through one
// scattering junction; each line has a one-pole low-pass in its loop and a
// read head that wanders along random line segments (28-bit fixed point,
// four-point cubic read). Even lines take the left input, odd lines the
// right. Voice 0 only: the input voices are summed first.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/effects/effect_common.h"

namespace tovra {

// One line of the core.
struct BvDelay {
    float* buf = nullptr;   // start of the line's slot
    int64_t size = 0;       // samples
    int32_t write = 0;
    int32_t ipos = 0;       // integer read position
    int32_t frac = 0;       // fractional read position, 2^28 = one sample
    int32_t rng = 0;        // signed 16-bit random state
    int32_t inc = 0;        // read increment per sample, same fixed point
    int32_t counter = 0;    // samples to the next segment
    int32_t max_count = 0;  // segment period in samples
    float delay = 0.0f;     // base delay, seconds
    float drift = 0.0f;     // depth in 0.1 ms
    float y = 0.0f;         // loop low-pass state
};

struct BvImpl {
    static constexpr int kLines = 8;
    static constexpr int kMemory = 107055;
    // Each slot holds its line at 192 kHz.
    static constexpr int32_t kSlot[kLines + 1] = {0, 10998, 23298, 37687, 53318, 70560, 88781, 98494, kMemory};
    // Base delay (samples at 44.1 kHz), drift (0.1 ms), segment rate (mHz), seed.
    static constexpr int32_t kParams[kLines][4] = {
        {2473, 10, 3100, 1966},  {2767, 11, 3500, 29491}, {3217, 17, 1110, 22937}, {3557, 6, 3973, 9830},
        {3907, 10, 2341, 20643}, {4127, 11, 1897, 22937}, {2143, 17, 891, 29491},  {1933, 6, 3221, 14417},
    };

    // The longest line with its drift, in milliseconds: the most a wet
    // output can lag its input.
    static constexpr float longest_line_ms() {
        float most = 0.0f;
        for (const auto& row : kParams) {
            const float ms = (row[0] / 44100.0f + row[1] * 0.0001f * 1.125f) * 1000.0f;
            if (ms > most) most = ms;
        }
        return most;
    }

    float mem[kMemory];
    BvDelay lines[kLines];
    float cutoff = -1.0f;
    float c = 1.0f;
    int32_t rate = 0;

    // Lines sized and seeded for `sr`; memory zeroed. A line longer than its
    // slot (rates above 192 kHz) is held at the slot.
    void init(int32_t sr);
    // Memory and loop states to zero; heads and random states stay.
    void clear();
    // The loop coefficient for a cutoff in Hz (recomputed only when it moves).
    void set_cutoff(float hz);
    // One step of line i.
    float step(BvDelay& d, float in, float size_gain);
    // At a segment end of line d: the next random delay and its increment.
    void next_segment(BvDelay& d);
};

// Inlets 0 L, 1 R; outlets 0 L, 1 R (voice 0).
class BigReverb : public Module {
public:
    enum Param { kPower = 0, kMix, kSize, kCutoff };
    static constexpr float kGuardLimit = 50.0f;

    BigReverb();
    void process(int frames, float sample_rate) override;
    // Application thread. Non-finite values are refused.
    void set_param(int index, float value) override;
    // Application thread: the render thread empties the tail and snaps the
    // smoothers at the start of its next block.
    void panic() override { reset_.raise(); }

    const BvImpl& core() const { return *core_; }
    float power_level() const { return power_.power.current; }
    int64_t guard_trips() const { return guard_trips_; }
    // Tests and benchmarks: the lines one after the other (BvImpl::step), the
    // form the eight-lane step reproduces.
    void use_plain_lines(bool on) { plain_ = on; }

private:
    template <bool kPlain>
    void run(int frames, float* out_l, float* out_r);

    fx::PowerFade power_;
    SmoothedParameter mix_{0.5f}, size_{0.93f}, cutoff_{10000.0f};
    float core_rate_ = 0.0f;
    bool bypass_cleared_ = false;
    ResetRequest reset_;
    std::unique_ptr<BvImpl> core_;
    int64_t guard_trips_ = 0;
    bool plain_ = false;
    float dry_l_[kMaxFrames] = {};
    float dry_r_[kMaxFrames] = {};
};

}  // namespace tovra
