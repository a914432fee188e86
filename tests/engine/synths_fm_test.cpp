// Copper Chime and Cyan Bell through the block render: beating against the
// detune, the velocity curve, the comb cleared by a wake from sleep and kept
// across notes otherwise, and finite output for non-finite inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "modules/synths/copper_chime.h"
#include "modules/synths/cyan_bell.h"
#include "synths_test_rig.h"

namespace tovra::test {
namespace {

class BellProbe : public CyanBell {
public:
    using CyanBell::comb_;
    using CyanBell::voices_;
};

// Max/min of the RMS over windows of n frames in [from, to).
double rms_swing(const std::vector<float>& y, size_t from, size_t to, size_t n) {
    double lo = 1e30, hi = 0.0;
    for (size_t a = from; a + n <= to; a += n) {
        const double r = rms(y, a, a + n);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    return hi / lo;
}

TEST(SynthCopperChime, DetuneZeroDoesNotBeat) {
    SynthRig r;
    r.src->fn = [](int port, int, long f) { return port == 1 ? (f >= 9600 ? 1.0f : 0.0f) : 0.0f; };
    r.add(336);
    r.add(336);
    for (int k = 0; k < 2; ++k) r.param(k, 11, 1.0f);  // Sustain 1: a steady tone
    r.param(0, 4, 0.0f);
    r.publish();
    const auto y = r.run(48000 * 3 / 2);
    // 100 ms windows hold 44 periods of the carrier.
    EXPECT_LT(rms_swing(y[0], 19200, 72000, 4800), 1.005);
    // The default 8.7 cents beat at about 4.4 Hz.
    EXPECT_GT(rms_swing(y[1], 19200, 72000, 960), 1.5);
}

TEST(SynthCopperChime, VelocityCurveAndUnpatchedVel) {
    SynthRig r;
    r.src->fn = [](int port, int, long) { return port == 1 ? 1.0f : (port == 2 ? 0.5f : 0.0f); };
    r.add(336);
    r.add(336, nullptr, true, /*patch_vel=*/false);
    r.add(380);
    r.add(380, nullptr, true, false);
    for (int k = 0; k < 4; ++k) r.param(k, k < 2 ? 14 : 23, 1.0f);
    r.publish();
    const auto y = r.run(24000);
    for (int k : {0, 2}) {
        const double ratio =
            rms(y[static_cast<size_t>(k)], 4800, 24000) / rms(y[static_cast<size_t>(k) + 1], 4800, 24000);
        EXPECT_NEAR(ratio, std::pow(10.0, -0.9), 0.002) << k;
    }
}

TEST(SynthCyanBell, WakeFromSleepStartsWithEmptyComb) {
    for (bool sleeps : {true, false}) {
        SynthRig r(1, sleeps ? 0 : 1);
        long on2 = 48000;
        r.src->fn = [&](int port, int, long f) {
            if (port != 1) return 0.0f;
            return (f < 4800 || f >= on2) ? 1.0f : 0.0f;
        };
        auto* b = static_cast<BellProbe*>(r.add(0, new BellProbe()));
        r.param(0, 20, 3.0f);   // Release 3 ms
        r.param(0, 14, 0.99f);  // Comb Res
        r.param(0, 15, 0.0f);   // no damping
        r.publish();
        r.run(on2 - 128);
        EXPECT_EQ(b->awake(0), !sleeps);
        r.run(256);  // wakes at this block's start (the note is 128 frames in)
        const int w = b->voices_[0].write;
        double beyond = 0.0;  // what the comb holds outside the frames just written
        for (int k = 1; k <= 1024; ++k)
            beyond = std::max(beyond, std::fabs(static_cast<double>(b->comb_[0][(w + k * 3) & 4095])));
        if (sleeps) {
            EXPECT_EQ(w, 256);
            EXPECT_EQ(beyond, 0.0);
        } else {
            EXPECT_GT(beyond, 1e-3);
        }
    }
}

TEST(SynthFmVoices, NonFiniteInputsStayFiniteAndPowerOffSilences) {
    for (int type : {336, 380}) {
        SynthRig r(2, 2);
        r.src->fn = [](int port, int, long f) {
            if (f % 89 == 0) return port == 1 ? NAN : (f % 2 ? INFINITY : -INFINITY);
            return port == 1 ? (f % 6000 < 3000 ? 1.0f : 0.0f) : (port == 0 ? 9.0f : 0.7f);
        };
        r.add(type);
        r.param(0, 1, 1e30f);
        r.param(0, 3, NAN);
        r.publish();
        const auto y = r.run(24000);
        EXPECT_TRUE(all_finite(y[0])) << type;
        r.param(0, 0, 0.0f);
        r.run(9600);
        const auto z = r.run(2048)[0];
        for (float s : z) ASSERT_EQ(s, 0.0f) << type;
    }
}

}  // namespace
}  // namespace tovra::test
