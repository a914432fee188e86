// Air Galactic Reverb: a huge pad reverb after the Airwindows Galactic
// algorithm. A drifting dual-sine vibrato feeds three cascaded scatter
// blocks of four lines per side; the two sides regenerate into each other,
// and Replace 0 freezes the tank. Above 88.2 kHz the tank steps once every
// two to four samples and the samples between come from interpolation
// points. The core works in 64 bits and dithers every output sample.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/effects/air_port.h"

namespace tovra {

// Process-wide seed state of the Galactic cores' dither; constructors advance it.
extern uint64_t g_ag_fpd_state;

struct GalImpl {
    // Lines I, J, K, L (first block), A, B, C, D (second), E, F, G, H
    // (third) and the vibrato line M.
    enum Line { kI = 0, kJ, kK, kL, kA, kB, kC, kD, kE, kF, kG, kH, kM, kLines };
    static constexpr int32_t kCapacity[kLines] = {6480, 3660, 1720, 680,  9700, 6000, 2320,
                                                  940,  15220, 8460, 4540, 3200, 3111};
    static constexpr int32_t kBase[kLines - 1] = {3407, 1823, 859, 331, 4801, 2909, 1153, 461, 7607, 4217, 2269, 1597};
    static constexpr int32_t kVibratoLength = 256;
    static constexpr int32_t kTotal = 6480 + 3660 + 1720 + 680 + 9700 + 6000 + 2320 + 940 + 15220 + 8460 + 4540 +
                                      3200 + 3111;
    // Where each line starts in store.
    static constexpr int32_t kOffset[kLines] = {0,     6480,  10140, 11860, 12540, 22240, 28240,
                                                30560, 31500, 46720, 55180, 59720, 62920};

    // Both sides of a line sample side by side (left, right): the sides share
    // every counter, so one two-lane load or store serves both.
    double store[kTotal][2];
    int32_t count[kLines];
    int32_t length[kLines];
    double feedback[2][4];
    double points[2][7];
    double tone_in[2], tone_out[2];
    double vibrato;
    double rate_factor;
    int32_t cycle;
    uint32_t dither[2];
    // Tank steps since construction (tests and benches; no reset clears it).
    int64_t steps;
    // The Bigness size factor the line lengths were last set for.
    double sized_for;
    // Tests and benchmarks: the tank one side after the other, the form the
    // two-lane tank reproduces.
    bool plain;

    // The construction state: everything zeroed, counters 1, the vibrato at
    // 3.0 with its first rate factor. Dither states to be seeded.
    void start();
    // Lines, filters, feedback and interpolation points to 0, counters 1,
    // cycle 0; the vibrato, its rate factor and the dither states stay.
    void clear();
    // Line lengths for Bigness size factor `size` (each within its capacity).
    // Only a change of `size` recomputes them.
    void set_size(double size);
    void render(double& left, double& right, int32_t cycle_end, double regen, double attenuate, double lowpass,
                double drift, double wet);

private:
    double (*line(int k))[2] { return store + kOffset[k]; }
    // Advances line k's counter (back to 0 past its length) and returns it.
    int32_t advance(int k) {
        int32_t& c = count[k];
        ++c;
        if (c < 0 || c > length[k]) c = 0;
        return c;
    }
    void tank(double in_l, double in_r, int32_t cycle_end, double regen);
    void tank_plain(double in_l, double in_r, int32_t cycle_end, double regen);
    // The interpolation points of side s from the new tank output.
    void interpolate(int s, double out, int32_t cycle_end);
};

// Inlets 0 L, 1 R; outlets 0 L, 1 R (voice 0).
class AirGalactic : public air::AirPort {
public:
    enum Param { kPower = 0, kMix, kReplace, kBrightness, kDetune, kBigness };

    AirGalactic();
    void process(int frames, float sample_rate) override;
    // Application thread: indices 1 to 5 clamped to [0, 1]; non-finite values refused.
    void set_param(int index, float value) override { set_power_or_unit(unit_, 5, index, value); }

    const GalImpl& core() const { return *core_; }
    // Tests and benchmarks: the tank one side after the other.
    void use_plain_tank(bool on) { core_->plain = on; }

protected:
    void reset_core() override { core_->clear(); }
    void snap_smoothers() override { snap_with(unit_, 5); }

private:
    std::unique_ptr<GalImpl> core_;
    // Mix, Replace, Brightness, Detune, Bigness.
    SmoothedParameter unit_[5] = {SmoothedParameter(0.5f), SmoothedParameter(0.5f), SmoothedParameter(0.5f),
                                  SmoothedParameter(0.5f), SmoothedParameter(1.0f)};
};

}  // namespace tovra
