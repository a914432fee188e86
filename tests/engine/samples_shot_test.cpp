/*
 * Drives one voice of the Shot Sampler with a constant sample, so the output can be compared with
 * a level worked out by hand. The tests set what they need, call settle() to hold the gate low,
 * raise the gate and then step the module with frame(), reading stage, level and position between
 * samples. Parameters go in before the gate rises, because the hit under test begins at that edge.
 * Expected counts assume 48 kHz, where 1 ms is 48 samples.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "modules/samplers/shot_sampler.h"
#include "render/node_access.h"
#include "samples_test_util.h"

namespace tovra::test {
namespace {

using namespace smp;

constexpr float kSr = 48000.0f;
// cos(pi / 4) is about 0.70711, so the factor is about 0.99999: a centred voice comes out at
// almost exactly its own level.
const float kPanCentre = static_cast<float>(1.4142 * std::cos(3.14159265358979323846 / 4.0));

// A Shot Sampler with one voice awake and a constant sample (0.5 everywhere),
// so the output shows the envelope and VCA.
class ShotRig {
public:
    // With frames at 0 no file is loaded and the test brings its own. Gain is set to 1 so that it
    // does not enter the expected values.
    explicit ShotRig(int frames = 48000, float value = 0.5f) {
        reset_xorshift32_samplers();
        s.allocate_ports(16, 16);
        awake_of(s)[0] = true;
        if (frames > 0) {
            write_mono_wav(dir / "hit.wav", frames, [&](int) { return value; });
            s.load_file((dir / "hit.wav").c_str());
        }
        s.set_param(ShotSampler::kGain, 1.0f);
        input(ShotSampler::kVOct, -0.75f);  // note 60, the default Play Key
    }
    void input(int port, float value) { std::fill(s.in(port, 0), s.in(port, 0) + kMaxFrames, value); }
    // Holds the gate low for 10,240 samples, so the gate(1.0f) that follows is a rising edge.
    void settle() {
        input(ShotSampler::kGate, 0.0f);
        for (int i = 0; i < 20; ++i) s.process(512, kSr);
    }
    // One frame at a time, so the envelope can be read after every sample.
    float frame() {
        s.process(1, kSr);
        return s.out(0, 0)[0];
    }
    void gate(float g) { input(ShotSampler::kGate, g); }

    TempDir dir;
    ShotSampler s;
};

// The pitch is rounded to the nearest note, at 12 notes per unit with 0 as note 69. So -0.76 gives
// 59.88 and still plays note 60, while -0.7 gives 60.6 (note 61) and -0.8 gives 59.4 (note 59).
TEST(ShotSampler, TriggersOnlyOnThePlayKey) {
    struct Case {
        float voct;
        bool plays;
    } cases[] = {{0.0f, false}, {-0.75f, true}, {-0.7f, false}, {-0.76f, true}, {-0.8f, false}};
    for (const Case& c : cases) {
        ShotRig rig;
        rig.settle();
        rig.input(ShotSampler::kVOct, c.voct);
        rig.gate(1.0f);
        rig.frame();
        EXPECT_EQ(rig.s.playing(0), c.plays) << c.voct;
        EXPECT_EQ(rig.s.stage(0) != ShotSampler::kIdle, c.plays);
    }
}

// The factor is 1 - sense * (1 - velocity): velocity 0.5 at sense 0.5 gives 0.75. A velocity of
// zero or below counts as full, and one above 1 is cut to 1.
TEST(ShotSampler, VelocityScalesByItsSensitivity) {
    struct Case {
        float vel, sense, factor;
    } cases[] = {{0.0f, 1.0f, 1.0f}, {0.5f, 1.0f, 0.5f}, {0.5f, 0.0f, 1.0f},
                 {0.5f, 0.5f, 0.75f}, {2.0f, 1.0f, 1.0f}, {-1.0f, 1.0f, 1.0f}};
    for (const Case& c : cases) {
        ShotRig rig;
        rig.s.set_param(ShotSampler::kVelSense, c.sense);
        rig.s.set_param(ShotSampler::kHold, 100.0f);
        rig.settle();
        rig.input(ShotSampler::kVel, c.vel);
        rig.gate(1.0f);
        float out = 0.0f;
        for (int i = 0; i < 200; ++i) out = rig.frame();  // past the 1 ms attack, inside the hold
        ASSERT_EQ(rig.s.stage(0), ShotSampler::kHoldStage);
        EXPECT_NEAR(out, kPanCentre * 0.5f * c.factor, 1e-4f) << c.vel << " sense " << c.sense;
    }
}

TEST(ShotSampler, AttackOfZeroIsOneMillisecondAndHoldZeroGivesOneFullSample) {
    ShotRig rig;
    rig.s.set_param(ShotSampler::kAttack, 0.0f);
    rig.s.set_param(ShotSampler::kHold, 0.0f);
    rig.settle();
    rig.gate(1.0f);
    rig.frame();
    int k = 1;
    // The limit of 1000 keeps a stuck attack from looping for ever; k counts the trigger frame
    // too.
    while (rig.s.stage(0) == ShotSampler::kAttackStage && k < 1000) {
        rig.frame();
        ++k;
    }
    EXPECT_NEAR(k, 48, 1);  // 1 ms at 48 kHz
    EXPECT_EQ(rig.s.stage(0), ShotSampler::kHoldStage);
    EXPECT_FLOAT_EQ(rig.s.level(0), 1.0f);
    rig.frame();  // the one hold sample
    EXPECT_FLOAT_EQ(rig.s.level(0), 1.0f);
    EXPECT_EQ(rig.s.stage(0), ShotSampler::kDecayStage);
    rig.frame();
    EXPECT_LT(rig.s.level(0), 1.0f);
}

// A curve c of zero or more gives the exponent 1 + 4c, a negative one its reciprocal 1 / (1 +
// 4|c|): 0.5 gives 3 and -0.5 gives 1/3. Half way through the decay the level is 1 - 0.5^exponent,
// for instance 0.875 for exponent 3.
TEST(ShotSampler, DecayCurveFollowsItsExponent) {
    struct Case {
        float curve;
        double exponent;
    } cases[] = {{1.0f, 5.0}, {-1.0f, 0.2}, {0.0f, 1.0}, {0.5f, 3.0}, {-0.5f, 1.0 / 3.0}};
    for (const Case& c : cases) {
        ShotRig rig;
        rig.s.set_param(ShotSampler::kDCrv, c.curve);
        rig.s.set_param(ShotSampler::kDecay, 100.0f);  // 4800 samples
        rig.settle();
        rig.gate(1.0f);
        while (rig.s.stage(0) != ShotSampler::kDecayStage) rig.frame();
        for (int i = 0; i < 2400; ++i) rig.frame();
        EXPECT_NEAR(rig.s.level(0), 1.0 - std::pow(0.5, c.exponent), 2e-3) << c.curve;
    }
}

TEST(ShotSampler, ResponseBlendsLinearAndCubicLevels) {
    struct Case {
        float response;
    } cases[] = {{0.0f}, {1.0f}, {0.5f}};
    for (const Case& c : cases) {
        ShotRig rig;
        rig.s.set_param(ShotSampler::kResponse, c.response);
        rig.s.set_param(ShotSampler::kDecay, 100.0f);
        rig.settle();
        rig.gate(1.0f);
        while (rig.s.stage(0) != ShotSampler::kDecayStage) rig.frame();
        for (int i = 0; i < 2400; ++i) rig.frame();
        const float out = rig.frame();
        const float l = rig.s.level(0);
        ASSERT_NEAR(l, 0.5f, 0.01f);
        // At level 0.5 the cubic law gives 0.125 and the linear one 0.5, so a response of 0.5
        // gives 0.3125.
        const float law = c.response * l * l * l + (1 - c.response) * l;
        EXPECT_NEAR(out, kPanCentre * 0.5f * law, 1e-4f) << c.response;
    }
}

TEST(ShotSampler, RetriggerRisesFromTheCurrentLevel) {
    ShotRig rig;
    rig.s.set_param(ShotSampler::kDecay, 100.0f);
    rig.s.set_param(ShotSampler::kAttack, 10.0f);
    rig.settle();
    rig.gate(1.0f);
    while (rig.s.stage(0) != ShotSampler::kDecayStage || rig.s.level(0) > 0.3f) rig.frame();
    const float from = rig.s.level(0);
    // One low frame is needed to make a new rising edge. The decay goes on during it, so the level
    // is read again as the start of the new attack: 10 ms is 480 samples, each adding 1/480 of the
    // remaining distance to 1.
    rig.gate(0.0f);
    rig.frame();
    const float before = rig.s.level(0);
    rig.gate(1.0f);
    rig.frame();
    EXPECT_EQ(rig.s.stage(0), ShotSampler::kAttackStage);
    EXPECT_GT(rig.s.level(0), before);
    EXPECT_NEAR(rig.s.level(0), before + (1.0f - before) / 480.0f, 1e-4f);
    EXPECT_NEAR(from, 0.3f, 0.01f);
}

TEST(ShotSampler, OneFrameSampleIsSilentButTheEnvelopeRuns) {
    ShotRig rig(1);
    rig.settle();
    rig.gate(1.0f);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(rig.frame(), 0.0f);
    EXPECT_NE(rig.s.stage(0), ShotSampler::kIdle);
    EXPECT_TRUE(rig.s.is_voice_internally_active(0));
}

TEST(ShotSampler, ReversedHitStartsAtTheLastFrame) {
    TempDir dir;
    ShotRig rig(0);
    write_mono_wav(dir / "ramp.wav", 1000, [](int i) { return i / 1000.0f; });
    rig.s.load_file((dir / "ramp.wav").c_str());
    rig.s.set_param(ShotSampler::kDirection, 1.0f);
    rig.s.set_param(ShotSampler::kHold, 1000.0f);
    rig.settle();
    rig.gate(1.0f);
    rig.frame();
    EXPECT_NEAR(rig.s.position(0), 999.0, 1e-9);  // started at N = 1000, one step back
    // 998 frames after the trigger the position is 2, still inside the sample; the next five
    // frames take it past frame 0.
    for (int i = 0; i < 997; ++i) rig.frame();
    EXPECT_TRUE(rig.s.playing(0));
    for (int i = 0; i < 5; ++i) rig.frame();
    EXPECT_FALSE(rig.s.playing(0));  // reached frame 0
}

TEST(ShotSampler, ActiveWhileGateHighOrEnvelopeRuns) {
    ShotRig rig;
    rig.s.set_param(ShotSampler::kDecay, 1.0f);
    rig.settle();
    EXPECT_FALSE(rig.s.is_voice_internally_active(0));
    rig.input(ShotSampler::kVOct, 0.0f);  // not the Play Key: no hit, but the gate is high
    rig.gate(1.0f);
    rig.frame();
    EXPECT_TRUE(rig.s.is_voice_internally_active(0));
    rig.gate(0.0f);
    rig.frame();
    EXPECT_FALSE(rig.s.is_voice_internally_active(0));
    rig.input(ShotSampler::kVOct, -0.75f);
    rig.gate(1.0f);
    rig.frame();
    rig.gate(0.0f);
    rig.frame();
    EXPECT_TRUE(rig.s.is_voice_internally_active(0));  // envelope still running
    for (int i = 0; i < 200; ++i) rig.frame();
    EXPECT_FALSE(rig.s.is_voice_internally_active(0));

    rig.gate(1.0f);
    rig.frame();
    std::vector<DisplayHead> heads(4);
    int n = 0;
    rig.s.get_display_heads(heads.data(), 4, &n);
    EXPECT_EQ(n, 1);
    // A panic drops the hit at the next block.
    rig.s.panic();
    // The gate must drop as well, since a high gate alone keeps the voice active.
    rig.gate(0.0f);
    rig.frame();
    EXPECT_FALSE(rig.s.playing(0));
    EXPECT_EQ(rig.s.stage(0), ShotSampler::kIdle);
    EXPECT_FALSE(rig.s.is_voice_internally_active(0));
}

}  // namespace
}  // namespace tovra::test
