/*
 * Drives a LoopingSampler directly and reads its position back from the sound. LoopRig loads a
 * ramp in which the level of a frame encodes its index, so an output value of 0.6 means frame 600
 * once the pan gain is divided out. Tests set parameters, call trigger to raise the gate and
 * render, then compare output samples or the reported position with hand-worked values. A second
 * start needs the gate low for some rendered frames first, since trigger does not lower it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "modules/samplers/looping_sampler.h"
#include "render/node_access.h"
#include "samples_test_util.h"

namespace tovra::test {
namespace {

using namespace smp;

constexpr float kSr = 48000.0f;

// A Looping Sampler driven directly, one voice awake, with a ramp sample whose
// frame i holds i / 1000 (so the output tells the read position).
class LoopRig {
public:
    explicit LoopRig(int frames = 1000, std::optional<std::pair<uint32_t, uint32_t>> loop = std::nullopt,
                     int rate = 48000) {
        reset_xorshift32_samplers();
        s.allocate_ports(16, 16);
        awake_of(s)[0] = true;
        WavImage w;
        w.rate = rate;
        for (int i = 0; i < frames; ++i) w.frames.push_back(i / 1000.0f);
        w.loop = loop;
        write_bytes(dir / "ramp.wav", w.bytes());
        s.load_file((dir / "ramp.wav").c_str());
        s.set_param(LoopingSampler::kGain, 1.0f);
        // With tracking off the pitch input does not change the speed, so a 48 kHz file advances
        // exactly one frame per output sample.
        s.set_param(LoopingSampler::kTrack, 0.0f);
        settle();
    }
    // Lets the smoothers reach their targets with the gate low.
    void settle() {
        input(LoopingSampler::kGate, 0.0f);
        for (int i = 0; i < 20; ++i) s.process(512, kSr);
    }
    void input(int port, float value, int voice = 0) {
        std::fill(s.in(port, voice), s.in(port, voice) + kMaxFrames, value);
    }
    // Raises the gate and renders n frames; returns the left output.
    std::vector<float> trigger(int n, float voct = -0.75f) {
        // The pitch is written before the gate, so the rising edge already sees the right note.
        // The default -0.75 is note 60, from 12 * -0.75 + 69, the root at which a tracked voice
        // plays at its own speed.
        input(LoopingSampler::kVOct, voct);
        input(LoopingSampler::kGate, 1.0f);
        return run(n);
    }
    std::vector<float> run(int n) {
        std::vector<float> out;
        while (n > 0) {
            // Renders in blocks of at most 512 frames; 1200 frames become 512, 512 and 176, joined
            // in one vector.
            const int b = std::min(n, 512);
            s.process(b, kSr);
            out.insert(out.end(), s.out(0, 0), s.out(0, 0) + b);
            n -= b;
        }
        return out;
    }

    // Declared before the sampler, so it is destroyed after it.
    TempDir dir;
    LoopingSampler s;
};

// The gain of the centred pan, about 0.99999 and not 1, because the factor is 1.4142 and not the
// exact root of 2. Keeping it in the expected values lets the tolerances stay tight.
const float kPanCentre = static_cast<float>(1.4142 * std::cos(3.14159265358979323846 / 4.0));

TEST(LoopingSampler, CrossfadeBlendsTheSeamWithEqualPower) {
    LoopRig rig;  // 1000 frames at 48 kHz, no smpl: loop 0..999
    // The seam covers the last 480 frames before the loop end at 999, so it begins at 519.
    rig.s.set_param(LoopingSampler::kCrossfade, 10.0f);  // 480 frames
    const std::vector<float> out = rig.trigger(2000);
    auto y = [](double f) { return static_cast<float>(f / 1000.0); };
    for (int k = 0; k < 519; ++k) ASSERT_NEAR(out[k], kPanCentre * y(k), 1e-5f) << k;
    for (int k = 519; k < 999; ++k) {
        // t runs from 0 to 1 over the seam. At k = 759 it is 0.5, and frames 759 and 240 are each
        // weighted by 0.7071, which keeps the summed power constant.
        const double t = (k - 519) / 480.0;
        const float want = static_cast<float>(std::cos(t * M_PI / 2) * y(k) + std::sin(t * M_PI / 2) * y(k - 519));
        ASSERT_NEAR(out[k], kPanCentre * want, 2e-5f) << k;
    }
    // The fold lands 480 frames into the loop and the cycle repeats from there.
    for (int k = 999; k < 999 + 39; ++k) ASSERT_NEAR(out[k], kPanCentre * y(480 + (k - 999)), 1e-5f) << k;
    EXPECT_NEAR(out[999 + 39], kPanCentre * y(519), 1e-5f);  // the next seam begins
    // After the first fold a cycle lasts 999 - 480 = 519 samples, because the faded-in start of
    // the loop has already been heard.
    EXPECT_NEAR(out[999 + 519], kPanCentre * y(480), 1e-5f);
}

TEST(LoopingSampler, LoopEntryAndFoldFollowTheSmplLoop) {
    // The loop end is not played itself: in the first case sample 600 reads frame 200, and the
    // loop of 400 frames brings it back at sample 1000. In the second case 0.875 * 1000 starts at
    // frame 875, past the loop, so playback runs through frame 998 before it enters the loop at
    // 100.
    struct Case {
        uint32_t ls, le;
        float start;
        std::vector<std::pair<int, double>> checkpoints;  // output sample -> read position
    } cases[] = {
        // Enters the loop from its start and folds at its end.
        {200, 600, 0.0f, {{0, 0}, {199, 199}, {599, 599}, {600, 200}, {1000, 200}}},
        // Starts behind the loop: plays to the end, then jumps to the loop start.
        {100, 200, 0.875f, {{0, 875}, {123, 998}, {124, 100}, {223, 199}, {224, 100}}},
    };
    for (const Case& c : cases) {
        LoopRig rig(1000, std::make_pair(c.ls, c.le));
        rig.s.set_param(LoopingSampler::kSampleStart, c.start);
        const std::vector<float> out = rig.trigger(1200);
        for (auto [k, pos] : c.checkpoints)
            EXPECT_NEAR(out[k], kPanCentre * pos / 1000.0, 1e-5) << c.ls << ".." << c.le << " @" << k;
    }
}

TEST(LoopingSampler, ShotStopsAtTheLastFrameUntilTheNextEdge) {
    LoopRig rig;
    rig.s.set_param(LoopingSampler::kPlayback, 1.0f);
    std::vector<float> out = rig.trigger(1200);
    EXPECT_NEAR(out[998], kPanCentre * 0.998f, 1e-5f);
    // A stopped voice writes plain zeros, so the comparison is exact. The gate is still high here,
    // which shows that a held gate does not restart the shot.
    for (int k = 999; k < 1200; ++k) ASSERT_EQ(out[k], 0.0f) << k;
    EXPECT_FALSE(rig.s.playing(0));
    rig.input(LoopingSampler::kGate, 0.0f);
    // The low gate has to be rendered; otherwise the sampler would not see it fall, and the next
    // trigger would bring no rising edge.
    rig.run(16);
    out = rig.trigger(16);
    EXPECT_TRUE(rig.s.playing(0));
    EXPECT_NEAR(out[5], kPanCentre * 0.005f, 1e-5f);
}

TEST(LoopingSampler, KeyRangeGatesTheTrigger) {
    // The note is 12 * voct + 69. Both limits belong to the range, as 60 in 60..60 shows. Limits
    // given the wrong way round are swapped: 72 and 48 admit note 64 but not 40. Note 130 lies
    // above even the full range.
    struct Case {
        float voct, low, high;
        bool plays;
    } cases[] = {
        {(130 - 69) / 12.0f, 0, 127, false}, {(60 - 69) / 12.0f, 0, 127, true}, {(60 - 69) / 12.0f, 61, 127, false},
        {(60 - 69) / 12.0f, 60, 60, true},   {(64 - 69) / 12.0f, 72, 48, true},  {(40 - 69) / 12.0f, 72, 48, false},
    };
    for (const Case& c : cases) {
        LoopRig rig;
        rig.s.set_param(LoopingSampler::kLowKey, c.low);
        rig.s.set_param(LoopingSampler::kHighKey, c.high);
        rig.trigger(8, c.voct);
        EXPECT_EQ(rig.s.playing(0), c.plays) << 12 * c.voct + 69 << " in " << c.low << ".." << c.high;
    }
}

TEST(LoopingSampler, PitchFollowsVOctOnlyWithTrack) {
    // The step is 2^((note - root) / 12) * 2^(octave - 3), where the note part counts only with
    // tracking on. Pitch 0.25 is note 72, twelve above root 60, so the step is 2. In the last case
    // the pitch is ignored and octave 4 alone doubles the speed.
    struct Case {
        bool track;
        float voct, octave, root;
        double step;
    } cases[] = {
        {false, 0.25f, 3, 60, 1.0}, {true, -0.75f, 3, 60, 1.0}, {true, 0.25f, 3, 60, 2.0},
        {true, -0.75f, 2, 60, 0.5}, {true, -0.75f, 3, 48, 2.0}, {false, -2.0f, 4, 60, 2.0},
    };
    for (const Case& c : cases) {
        LoopRig rig(100000);
        rig.s.set_param(LoopingSampler::kTrack, c.track ? 1.0f : 0.0f);
        rig.s.set_param(LoopingSampler::kOctave, c.octave);
        rig.s.set_param(LoopingSampler::kRootNote, c.root);
        rig.trigger(100, c.voct);
        EXPECT_NEAR(rig.s.position(0), 100 * c.step, 1e-6) << c.track << " " << c.voct;
    }
    // A file at another rate plays at its own speed.
    LoopRig slow(100000, std::nullopt, 24000);
    // The step is 24000 / 48000 = 0.5, so 100 output samples advance 50 frames.
    slow.trigger(100);
    EXPECT_NEAR(slow.s.position(0), 50.0, 1e-9);
}

TEST(LoopingSampler, StartPointIsClampedBeforeTheDirectionFlips) {
    for (bool reverse : {false, true}) {
        LoopRig rig(10000);
        rig.s.set_param(LoopingSampler::kSampleStart, 0.9f);
        rig.s.set_param(LoopingSampler::kStartDepth, 1.0f);
        rig.s.set_param(LoopingSampler::kDirection, reverse ? 1.0f : 0.0f);
        rig.input(LoopingSampler::kStartMod, 1.0f);
        rig.trigger(1);
        // 0.9 plus 1.0 of modulation is 1.9, which is clamped to 0.999. Forward play starts at
        // frame 9990; reverse mirrors the clamped value and starts at frame 10. Flipping first
        // would give 1 - 1.9 = -0.9 instead.
        const double start = reverse ? (1.0 - 0.999f) * 10000.0 : 0.999f * 10000.0;
        // One frame has been rendered, so the position is already one step on in the direction of
        // play.
        EXPECT_NEAR(rig.s.position(0), start + (reverse ? -1.0 : 1.0), 1e-3) << reverse;
    }
}

TEST(LoopingSampler, PanLawAtTheExtremesAndCentre) {
    // The centre gives 1 on both sides and a hard pan 1.4142 on one, so the summed squares stay at
    // about 2. A pan of -3 behaves as -1.
    struct Case {
        float pan, left, right;
    } cases[] = {{-1.0f, 1.4142f, 0.0f}, {0.0f, 1.0f, 1.0f}, {1.0f, 0.0f, 1.4142f}, {-3.0f, 1.4142f, 0.0f}};
    for (const Case& c : cases) {
        LoopRig rig;
        rig.s.set_param(LoopingSampler::kPan, c.pan);
        rig.s.set_param(LoopingSampler::kSampleStart, 0.5f);
        // The new pan gets time to reach its target, because only a single frame is measured.
        rig.settle();
        rig.trigger(1);
        EXPECT_NEAR(rig.s.out(0, 0)[0], c.left * 0.5f, 1e-4f) << c.pan;
        EXPECT_NEAR(rig.s.out(1, 0)[0], c.right * 0.5f, 1e-4f) << c.pan;
    }
}

TEST(LoopingSampler, VoiceStopsOnceTheEngineReportsItInactive) {
    LoopRig rig;
    rig.trigger(8);
    // Voices in the other tests play without any such report, so it is the change from active to
    // inactive that stops the voice, at the next processed block.
    rig.s.set_voice_active(0, true);
    rig.run(8);
    EXPECT_TRUE(rig.s.playing(0));
    rig.s.set_voice_active(0, false);
    rig.run(1);
    EXPECT_FALSE(rig.s.playing(0));
}

TEST(LoopingSampler, WakeCatchesUpAndFoldsIntoTheLoop) {
    // Sleeping 10 ms at 48 kHz skips 480 frames, from 900 to 1380. The loop is 999 frames long, so
    // the position folds to 1380 - 999 = 381. A shot has passed its end: it stops and keeps the
    // unfolded position.
    struct Case {
        bool shot;
        double want;
        bool playing;
    } cases[] = {{false, 381.0, true}, {true, 1380.0, false}};
    for (const Case& c : cases) {
        LoopRig rig;
        rig.s.set_param(LoopingSampler::kPlayback, c.shot ? 1.0f : 0.0f);
        rig.trigger(900);
        ASSERT_NEAR(rig.s.position(0), 900.0, 1e-9);
        rig.s.on_wake(0, 10.0f);  // 480 frames
        EXPECT_NEAR(rig.s.position(0), c.want, 1e-6) << c.shot;
        EXPECT_EQ(rig.s.playing(0), c.playing);
    }
}

TEST(LoopingSampler, HeadsAndSilenceWithoutASample) {
    LoopRig rig;
    rig.s.set_param(LoopingSampler::kSampleStart, 0.25f);
    rig.run(4);
    std::vector<DisplayHead> heads(16);
    int n = 0;
    rig.s.get_display_heads(heads.data(), 16, &n);
    ASSERT_EQ(n, 1);  // the idle marker
    EXPECT_FLOAT_EQ(heads[0].pos, 0.25f);
    EXPECT_FLOAT_EQ(heads[0].amp, 0.5f);

    // A second voice is woken and gated, so that two playing heads must appear in place of the
    // idle marker.
    awake_of(rig.s)[1] = true;
    rig.input(LoopingSampler::kVOct, -0.75f, 1);
    rig.input(LoopingSampler::kGate, 1.0f, 1);
    rig.trigger(100);
    rig.s.get_display_heads(heads.data(), 16, &n);
    ASSERT_EQ(n, 2);
    EXPECT_FLOAT_EQ(heads[0].amp, 1.0f);
    EXPECT_NEAR(heads[0].pos, (250 + 100) / 1000.0f, 1e-5f);

    // A new sample (here: none) silences every voice at the next block.
    rig.s.load_file("");
    // The gate of voice 0 is still high from the earlier trigger, so this call brings no new edge
    // and cannot restart the voice.
    const std::vector<float> out = rig.trigger(64);
    EXPECT_FALSE(rig.s.playing(0));
    for (float v : out) ASSERT_EQ(v, 0.0f);
    rig.input(LoopingSampler::kGate, 0.0f);
    rig.run(4);
    rig.trigger(64);
    EXPECT_TRUE(rig.s.playing(0));  // plays silence
    rig.s.get_display_heads(heads.data(), 16, &n);
    // Without a sample there is no position to show, so no head is reported even for a playing
    // voice.
    EXPECT_EQ(n, 0);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(rig.s.out(0, 0)[k], 0.0f);
}

}  // namespace
}  // namespace tovra::test
