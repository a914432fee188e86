/*
 * Exercises the RorevaSampler directly, without an engine graph, through voice 0. Each test builds
 * a GrainRig, which writes a WAV file and loads it, then settles with the gate low and raises the
 * gate. From there frames are rendered one at a time, so that grain counts, phases and the
 * playhead can be read between two frames. Settings go in before settle, and settle runs before
 * the gate, so the rising edge meets values that are already in place.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "modules/samplers/roreva_sampler.h"
#include "render/node_access.h"
#include "samples_test_util.h"

namespace tovra::test {
namespace {

using namespace smp;

constexpr float kSr = 48000.0f;

class GrainRig {
public:
    explicit GrainRig(int frames = 96000, float value = -1.0f) {
        reset_xorshift32_samplers();
        s.allocate_ports(16, 16);
        // Only voice 0 is woken, and the tests read grains, playhead and outputs of that voice
        // alone.
        awake_of(s)[0] = true;
        // A negative value selects a sine with a period of about 628 frames; zero or more gives a
        // constant sample.
        write_mono_wav(dir / "tex.wav", frames, [&](int i) { return value >= 0 ? value : std::sin(i * 0.01f); });
        s.load_file((dir / "tex.wav").c_str());
        input(RorevaSampler::kVOct, -0.75f);  // the file's own pitch
    }
    // Fills the whole port buffer, so the value holds for any block size until the port is written
    // again.
    void input(int port, float value) { std::fill(s.in(port, 0), s.in(port, 0) + kMaxFrames, value); }
    // Renders 20 blocks of 512 frames, about 213 ms, with the gate low. The low gate also makes
    // the next write of 1 a rising edge.
    void settle() {
        input(RorevaSampler::kGate, 0.0f);
        for (int i = 0; i < 20; ++i) s.process(512, kSr);
    }
    void frame() { s.process(1, kSr); }
    // Frames at which the voice started a grain, over n frames from the gate.
    std::vector<int> spawn_frames(int n) {
        std::vector<int> at;
        input(RorevaSampler::kGate, 1.0f);
        int before = s.active_grains(0);
        for (int k = 0; k < n; ++k) {
            frame();
            const int now = s.active_grains(0);
            // Blocks are one frame long, so a rise in the count dates the start to frame k
            // exactly.
            if (now > before) at.push_back(k);
            before = now;
        }
        return at;
    }

    TempDir dir;
    RorevaSampler s;
};

TEST(RorevaSampler, GrainRateFollowsDensityAndSize) {
    // The interval is the grain length divided by the density: 100 ms is 4800 frames, so density
    // 10 gives 480. Full modulation up makes that 40 grains per length, or 120 frames; full
    // modulation down makes it 2.5, or 1920 frames. Density 2 divided by 4 would be 0.5, which is
    // held at 1 and gives 4800.
    struct Case {
        float density, dens_depth, dens_mod, interval;
    } cases[] = {
        {10.0f, 0.0f, 0.0f, 480.0f},   // 100 ms grains, ten per length
        {0.5f, 0.0f, 0.0f, 4800.0f},   // behaves as 1
        {10.0f, 1.0f, 1.0f, 120.0f},   // times 4
        {10.0f, 1.0f, -1.0f, 1920.0f}, // divided by 4
        {2.0f, 1.0f, -1.0f, 4800.0f},  // never below 1
    };
    for (const Case& c : cases) {
        GrainRig rig;
        rig.s.set_param(RorevaSampler::kDensity, c.density);
        rig.s.set_param(RorevaSampler::kDensDepth, c.dens_depth);
        rig.input(RorevaSampler::kDensMod, c.dens_mod);
        rig.settle();
        // Twelve intervals leave room for the ten required starts even if every gap is 3% long.
        const std::vector<int> at = rig.spawn_frames(static_cast<int>(c.interval * 12));
        SCOPED_TRACE(testing::Message() << c.density << " " << c.dens_depth << " " << c.dens_mod);
        ASSERT_GE(at.size(), 10u);
        // The first grain comes one full interval after the gate, not on it; the index counts from
        // 0, hence the minus 1.
        EXPECT_NEAR(at[0], c.interval - 1, 1.0f);
        for (size_t i = 1; i < at.size(); ++i) {
            const int gap = at[i] - at[i - 1];
            // Gaps are scattered by up to 3%, with one frame allowed for rounding: for 480 the
            // range is 464.6 to 495.4.
            EXPECT_GE(gap, c.interval * 0.97f - 1) << i;
            EXPECT_LE(gap, c.interval * 1.03f + 1) << i;
        }
    }
}

TEST(RorevaSampler, GrainsUseTheirWindowAndLength) {
    GrainRig rig(96000, 0.5f);  // constant mono sample
    rig.s.set_param(RorevaSampler::kDensity, 1.0f);  // norm 1, one grain per length
    rig.s.set_param(RorevaSampler::kGain, 1.0f);
    rig.settle();
    rig.input(RorevaSampler::kGate, 1.0f);
    // At density 1 the first grain starts at index 4799, so after 4800 frames it has just begun.
    for (int k = 0; k < 4800; ++k) rig.frame();
    ASSERT_EQ(rig.s.active_grains(0), 1);
    const Grain g = rig.s.grain(0, 0);
    // Phase runs from 0 to 1 over a grain, so the reciprocal of its increment is the length in
    // frames. The length may vary by 8%, here from 4416 to 5184.
    EXPECT_GE(1.0f / g.phase_inc, 4800 * 0.92f - 1);
    EXPECT_LE(1.0f / g.phase_inc, 4800 * 1.08f + 1);
    // Rising flank, then the flat top: |(L, R)| is the sample value there.
    double peak = 0.0;
    // 2400 frames are about half a grain, enough to pass the rising flank.
    for (int k = 0; k < 2400; ++k) {
        rig.frame();
        const float l = rig.s.out(0, 0)[0], r = rig.s.out(1, 0)[0];
        // The grain may sit anywhere in the stereo field. The root of the summed squares does not
        // depend on the pan position when the pan keeps equal power.
        const double mag = std::sqrt(double{l} * l + double{r} * r);
        if (k == 0) EXPECT_LT(mag, 0.01);
        peak = std::max(peak, mag);
    }
    EXPECT_NEAR(peak, 0.5, 1e-4);
}

TEST(RorevaSampler, FreqJitterStaysWithinTwoOctaves) {
    GrainRig rig;
    rig.s.set_param(RorevaSampler::kFreqJit, 1.0f);
    rig.s.set_param(RorevaSampler::kDensity, 50.0f);
    rig.settle();
    rig.input(RorevaSampler::kGate, 1.0f);
    double lo = 10.0, hi = 0.0;
    // At density 50 a grain starts about every 96 frames, so one second gives some 500 draws,
    // enough to come near both ends of the range.
    for (int k = 0; k < 48000; ++k) {
        rig.frame();
        for (int g = 0; g < kGrainsPerVoice; ++g) {
            // Free slots are skipped, since a step left over there would distort the extremes.
            if (!rig.s.grain(0, g).active) continue;
            lo = std::min(lo, rig.s.grain(0, g).step);
            hi = std::max(hi, rig.s.grain(0, g).step);
        }
    }
    EXPECT_GE(lo, 0.25);
    EXPECT_LE(hi, 4.0);
    EXPECT_LT(lo, 0.4);  // the scatter uses its range
    EXPECT_GT(hi, 2.5);
}

TEST(RorevaSampler, PoolOf128GrainsSkipsSpawnsWhenFull) {
    GrainRig rig;
    rig.s.set_param(RorevaSampler::kDensity, 10000.0f);
    // 2000 ms are 96000 frames, so density 10000 asks for a grain every 9.6 frames. About 426
    // starts fall due within the 4096 frames and no grain ends in that time, so the pool has to
    // fill up.
    rig.s.set_param(RorevaSampler::kSize, 2000.0f);
    rig.settle();
    rig.input(RorevaSampler::kGate, 1.0f);
    int most = 0;
    for (int k = 0; k < 4096; ++k) {
        rig.frame();
        most = std::max(most, rig.s.active_grains(0));
        ASSERT_TRUE(std::isfinite(rig.s.out(0, 0)[0]));
    }
    EXPECT_EQ(most, kGrainsPerVoice);
}

TEST(RorevaSampler, StartOffsetWrapsAndSpeedMovesThePlayhead) {
    struct Case {
        float speed;
        double after_1000;  // playhead in frames
        int reverse;
    } cases[] = {{1.0f, 1000.0, 0}, {0.0f, 0.0, 0}, {-1.0f, -1000.0, 1}, {2.0f, 2000.0, 0}};
    for (const Case& c : cases) {
        GrainRig rig(96000);
        rig.s.set_param(RorevaSampler::kSpeed, c.speed);
        rig.s.set_param(RorevaSampler::kStart, 0.9f);
        rig.s.set_param(RorevaSampler::kStartDepth, 1.0f);
        rig.input(RorevaSampler::kStartMod, 0.5f);
        rig.settle();
        rig.input(RorevaSampler::kGate, 1.0f);
        for (int k = 0; k < 1000; ++k) rig.frame();
        SCOPED_TRACE(c.speed);
        // Start 0.9 plus 0.5 of modulation gives 1.4. The offset is stored unwrapped; the wrap to
        // 0.4 shows in the display head below.
        EXPECT_NEAR(rig.s.base_offset(0), 1.4, 1e-6);
        // The playhead counts from the start point and not from frame 0, so it goes negative in
        // reverse.
        EXPECT_NEAR(rig.s.playhead(0), c.after_1000, 1e-6);
        std::vector<DisplayHead> heads(16);
        int n = 0;
        rig.s.get_display_heads(heads.data(), 16, &n);
        ASSERT_GE(n, 1);
        EXPECT_EQ(heads[0].kind, 0);
        EXPECT_EQ(heads[0].reverse, c.reverse);
        // For speed -1 this is 38400 - 1000 = 37400 frames, or about 0.3896 of the sample. Adding
        // one length keeps the argument of fmod from going negative.
        const double want = std::fmod(0.4 * 96000 + c.after_1000 + 96000, 96000.0) / 96000.0;
        EXPECT_NEAR(heads[0].pos, want, 1e-4);
        // The first grain began at the read point then: 0.4 of the sample plus the playhead.
        for (int i = 1; i < n; ++i) EXPECT_EQ(heads[i].kind, 1);
    }
}

TEST(RorevaSampler, FrozenPlayheadRepeatsTheSameRegion) {
    GrainRig rig;
    // Speed 0 holds the playhead, so each new grain has to begin at the start point, frame 24000.
    rig.s.set_param(RorevaSampler::kSpeed, 0.0f);
    rig.s.set_param(RorevaSampler::kStart, 0.25f);
    rig.settle();
    rig.input(RorevaSampler::kGate, 1.0f);
    std::vector<double> starts;
    int before = 0;
    for (int k = 0; k < 5000; ++k) {
        rig.frame();
        const int now = rig.s.active_grains(0);
        if (now > before) {
            // The newest grain is the one with the smallest phase.
            double pos = -1;
            // Above the phase range of 0 to 1, so the first active grain found is always taken.
            float phase = 2;
            for (int g = 0; g < kGrainsPerVoice; ++g) {
                const Grain& gr = rig.s.grain(0, g);
                if (gr.active && gr.phase < phase) {
                    phase = gr.phase;
                    pos = gr.position - gr.step;  // one step was mixed already
                }
            }
            starts.push_back(pos);
        }
        before = now;
    }
    ASSERT_GE(starts.size(), 5u);
    for (double p : starts) EXPECT_NEAR(p, 0.25 * 96000, 1e-6);
}

TEST(RorevaSampler, NothingPlaysUntilAGateAndANewSampleSilences) {
    GrainRig rig;
    rig.settle();
    for (int k = 0; k < 10; ++k) {
        rig.frame();
        ASSERT_EQ(rig.s.out(0, 0)[0], 0.0f);
    }
    std::vector<DisplayHead> heads(4);
    int n = 0;
    rig.s.get_display_heads(heads.data(), 4, &n);
    ASSERT_EQ(n, 1);  // the Start marker
    EXPECT_FLOAT_EQ(heads[0].amp, 0.5f);
    rig.input(RorevaSampler::kGate, 1.0f);
    for (int k = 0; k < 2000; ++k) rig.frame();
    EXPECT_TRUE(rig.s.playing(0));
    EXPECT_GT(rig.s.active_grains(0), 0);
    rig.s.load_file((rig.dir / "tex.wav").c_str());
    // The silence is checked after one more rendered frame, because the voice takes note of the
    // new sample while processing. Reloading the same path counts as a new sample too.
    rig.frame();
    EXPECT_FALSE(rig.s.playing(0));
    EXPECT_EQ(rig.s.active_grains(0), 0);
}

}  // namespace
}  // namespace tovra::test
