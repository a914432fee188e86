// KV5 Acid and KV5 Beast through the block render: silence without a gate,
// the held-gate decay, slide against retrigger, the ladder clear of a note
// from silence, the oscillator clamp, and Beast's equality with Acid and its
// per-voice LFO.
#include <gtest/gtest.h>

#include <cmath>

#include "modules/synths/kv5.h"
#include "synths_test_rig.h"

namespace tovra::test {
namespace {

constexpr float kSr = 48000.0f;

// Exposes the voice state to the checks.
class AcidProbe : public KV5Acid {
public:
    using KV5Acid::voices_;
};
class BeastProbe : public KV5Beast {
public:
    using KV5Acid::voices_;
};

// A clean tone for pitch reading: the ladder open, no sweep.
void open_filter(SynthRig& r, int k) {
    r.param(k, 7, 2500.0f);
    r.param(k, 9, 0.0f);
    r.param(k, 8, 0.0f);
}

TEST(SynthKv5, UnpatchedGateGivesExactZeros) {
    for (int type : {351, 364}) {
        SynthRig r;
        r.src->fn = [](int port, int, long) { return port == 0 ? 0.3f : 1.0f; };
        r.add(type, nullptr, /*patch_gate=*/false);
        r.publish();
        const auto y = r.run(4096);
        for (float s : y[0]) ASSERT_EQ(s, 0.0f) << type;
        EXPECT_FALSE(r.synth()->is_voice_internally_active(0));
    }
}

TEST(SynthKv5, HeldGateDecaysButStaysActiveUntilRelease) {
    SynthRig r;
    long release_at = 48000;
    r.src->fn = [&](int port, int, long f) { return port == 1 ? (f < release_at ? 1.0f : 0.0f) : 0.0f; };
    r.add(351);
    r.param(0, 10, 100.0f);  // Decay 100 ms: the level falls with 150 ms
    r.publish();
    const auto y = r.run(24000)[0];
    const double early = peak_abs(y, 0, 2400);
    const double late = peak_abs(y, 21600, 24000);
    EXPECT_GT(early, 0.05);
    EXPECT_LT(late, early * 0.1);  // 0.45 s is three time constants
    EXPECT_TRUE(r.synth()->is_voice_internally_active(0));
    r.run(24000);
    EXPECT_TRUE(r.synth()->is_voice_internally_active(0));
    r.run(4096);  // the 15 ms release from the low level
    EXPECT_FALSE(r.synth()->is_voice_internally_active(0));
}

TEST(SynthKv5, SlideGlidesAndOneFrameGateDropRetriggers) {
    const long change = 9600;  // 200 ms, half a block in
    for (bool drop : {false, true}) {
        SynthRig r;
        r.src->fn = [&](int port, int, long f) {
            if (port == 0) return f < change ? 0.0f : 1.0f;
            if (port == 1) return (drop && f == change) ? 0.0f : 1.0f;
            return 0.0f;
        };
        auto* a = static_cast<AcidProbe*>(r.add(0, new AcidProbe()));
        float env_after = 0.0f, amp_after = 0.0f;
        open_filter(r, 0);
        r.param(0, 10, 300.0f);
        r.publish();
        auto y = r.run(change - 128)[0];
        const float env_before = a->voices_[0].filter_env, amp_before = a->voices_[0].amp;
        for (long n : {512L, 9472L}) {  // the first stops 384 frames past the change
            const auto more = r.run(n)[0];
            y.insert(y.end(), more.begin(), more.end());
            if (n == 512) {
                env_after = a->voices_[0].filter_env;
                amp_after = a->voices_[0].amp;
            }
        }
        const size_t c = static_cast<size_t>(change);
        EXPECT_NEAR(zero_cross_hz(y, c - 2400, c, kSr), 440.0, 3.0);
        if (!drop) {
            // 60 ms after the change the glide has covered 1 - 1/e of the octave.
            const double at60 = zero_cross_hz(y, c + 2880 - 240, c + 2880 + 240, kSr);
            EXPECT_NEAR(at60, 440.0 * std::pow(2.0, 1.0 - std::exp(-1.0)), 440.0 * 0.03);
            // No new attack: both envelopes go on falling.
            EXPECT_LT(env_after, env_before);
            EXPECT_LT(amp_after, amp_before);
        } else {
            EXPECT_NEAR(zero_cross_hz(y, c + 240, c + 1200, kSr), 880.0, 10.0);
            EXPECT_GT(env_after, 0.9f);
            EXPECT_GT(amp_after, amp_before);
        }
    }
}

TEST(SynthKv5, NoteFromSilenceClearsLadderRetriggerInReleaseKeepsIt) {
    // Three probes with the same gate: A is fresh, B stands idle with a dirty
    // ladder, C is in release with the same dirty ladder. Pitch and phase agree.
    SynthRig r(1, 1);
    bool gate = false;
    r.src->fn = [&](int port, int, long) { return port == 1 ? (gate ? 1.0f : 0.0f) : 0.0f; };
    auto* a = static_cast<AcidProbe*>(r.add(0, new AcidProbe()));
    auto* b = static_cast<AcidProbe*>(r.add(0, new AcidProbe()));
    auto* c = static_cast<AcidProbe*>(r.add(0, new AcidProbe()));
    for (int k = 0; k < 3; ++k) r.param(k, 8, 0.9f);
    r.publish();
    r.run(16384);  // the smoothers settle
    for (AcidProbe* p : {b, c}) {
        auto& v = p->voices_[0];
        v.s1 = 0.4f, v.s2 = -0.3f, v.s3 = 0.2f, v.s4 = 0.5f, v.hp_z = 0.1f, v.dc = 0.2f;
    }
    c->voices_[0].stage = 3;
    c->voices_[0].amp = 0.5f;
    gate = true;
    const auto y = r.run(2048);
    for (size_t i = 0; i < y[0].size(); ++i) ASSERT_EQ(y[0][i], y[1][i]) << i;
    double diff = 0.0;
    for (size_t i = 0; i < 256; ++i) diff = std::max(diff, std::fabs(static_cast<double>(y[0][i] - y[2][i])));
    EXPECT_GT(diff, 1e-3);
}

TEST(SynthKv5, PitchFarAboveAudioPinsOscillator) {
    for (float p : {20.0f, 1e30f}) {
        SynthRig r;
        r.src->fn = [&](int port, int, long) { return port == 0 ? p : (port == 1 ? 1.0f : 0.0f); };
        auto* a = static_cast<AcidProbe*>(r.add(0, new AcidProbe()));
        r.publish();
        r.run(256);
        const float before = a->voices_[0].phase;
        const auto y = r.run(256)[0];
        // 256 steps of 0.49 advance the phase by 125.44 cycles.
        const double moved = std::fmod(static_cast<double>(a->voices_[0].phase) - before + 2.0, 1.0);
        EXPECT_NEAR(moved, std::fmod(256.0 * 0.49, 1.0), 1e-3) << p;
        EXPECT_TRUE(all_finite(y));
    }
}

TEST(SynthKv5, BeastAtMixMinusOneDepthZeroEqualsAcid) {
    SynthRig r;
    // Notes with slides, accents, gaps and a retrigger in release.
    r.src->fn = [](int port, int, long f) {
        const long t = f - 16384;
        if (t < 0) return 0.0f;
        const long ms = t / 48;
        if (port == 0) return ms < 300 ? 0.0f : (ms < 500 ? 0.5833f : -0.25f);
        if (port == 1) return ((ms > 700 && ms < 720) || ms > 1100) ? 0.0f : 1.0f;
        return (ms > 400 && ms < 800) ? 0.9f : 0.5f;
    };
    r.add(351);
    r.add(364);
    for (int k = 0; k < 2; ++k) {
        r.param(k, 1, 1.0f);
        r.param(k, 8, 0.85f);
        r.param(k, 7, 800.0f);
        r.param(k, 10, 400.0f);
    }
    r.param(1, 15, -1.0f);
    r.param(1, 11, 0.0f);
    r.param(1, 12, 5.0f);
    r.param(1, 16, 3.0f);
    r.publish();
    const auto y = r.run(16384 + 48 * 1300);
    double peak = 0.0;
    for (size_t i = 0; i < y[0].size(); ++i) {
        ASSERT_EQ(y[0][i], y[1][i]) << i;
        peak = std::max(peak, std::fabs(static_cast<double>(y[0][i])));
    }
    EXPECT_GT(peak, 0.05);
}

TEST(SynthKv5, BeastLfoRetrigsOnNotesNotOnSlides) {
    SynthRig r;
    long slide_at = 4800, drop_at = 9600;
    r.src->fn = [&](int port, int, long f) {
        if (port == 0) return f < slide_at ? 0.0f : 0.5f;
        if (port == 1) return f == drop_at ? 0.0f : 1.0f;
        return 0.0f;
    };
    auto* b = static_cast<BeastProbe*>(r.add(0, new BeastProbe()));
    r.param(0, 17, 10.0f);  // 10 Hz, constructed settled at 1 Hz: let it settle first
    r.publish();
    // The LFO phase after n frames of a note at 10 Hz (the smoother moves
    // the rate for the first few ms, so compare increments late in the note).
    r.run(4608);
    const float p1 = b->voices_[0].lfo_phase;
    r.run(512);  // through the slide at 4800
    const float p2 = b->voices_[0].lfo_phase;
    EXPECT_NEAR(std::fmod(p2 - p1 + 1.0f, 1.0f), std::fmod(512.0 * 10.0 / 48000.0, 1.0), 2e-4);
    r.run(9728 - 5120);  // past the one-frame gate drop at 9600
    // Restarted at 9601: 127 frames of 10 Hz since.
    EXPECT_NEAR(b->voices_[0].lfo_phase, 127.0 * 10.0 / 48000.0, 2e-4);
}

TEST(SynthKv5, BeastSyncedLfoFollowsTempo) {
    SynthRig r;
    r.src->fn = [](int port, int, long) { return port == 1 ? 1.0f : 0.0f; };
    auto* b = static_cast<BeastProbe*>(r.add(0, new BeastProbe()));
    r.param(0, 19, 1.0f);  // Sync, Division 1/4 by default
    r.publish();
    const float saved = global_bpm.load();
    for (float bpm : {120.0f, 90.0f}) {
        global_bpm.store(bpm);
        r.run(256);
        const float p1 = b->voices_[0].lfo_phase;
        r.run(256);
        const double want = bpm / 60.0;  // one cycle per beat
        EXPECT_NEAR(std::fmod(b->voices_[0].lfo_phase - p1 + 1.0f, 1.0f), 256.0 * want / 48000.0, 1e-5) << bpm;
    }
    global_bpm.store(saved);
}

TEST(SynthKv5, OnWakeCatchesUpPhases) {
    BeastProbe b;
    b.set_param(2, 4.0f);   // Octave +1: 880 Hz
    b.set_param(12, 2.0f);  // Octave 2 -1: 220 Hz
    b.set_param(17, 2.0f);  // LFO 2 Hz
    b.voices_[3].phase = 0.25f;
    b.on_wake(3, 1000.0f * 1.25f / 880.0f);
    EXPECT_NEAR(b.voices_[3].phase, 0.5f, 1e-5f);
    EXPECT_NEAR(b.voices_[3].phase2, std::fmod(1.25 * 220.0 / 880.0, 1.0), 1e-5);
    EXPECT_NEAR(b.voices_[3].lfo_phase, std::fmod(2.0 * 1.25 / 880.0, 1.0), 1e-6);
    b.on_wake(3, 1e30f);  // an absurd sleep leaves the phases in range
    EXPECT_TRUE(b.voices_[3].phase >= 0.0f && b.voices_[3].phase < 1.0f);
}

TEST(SynthKv5, PowerOffResetsVoicesAndNeedsANewEdge) {
    SynthRig r;
    r.src->fn = [](int port, int, long) { return port == 1 ? 1.0f : 0.0f; };
    r.add(351);
    r.param(0, 10, 3000.0f);
    r.publish();
    EXPECT_GT(peak_abs(r.run(4096)[0]), 0.05);
    r.param(0, 0, 0.0f);
    const auto fade = r.run(9600)[0];
    EXPECT_GT(peak_abs(fade, 0, 256), 0.02);  // the 15 ms fade
    EXPECT_EQ(peak_abs(fade, 7680, 9600), 0.0);
    EXPECT_FALSE(r.synth()->is_voice_internally_active(0));
    r.param(0, 0, 1.0f);
    EXPECT_EQ(peak_abs(r.run(4096)[0]), 0.0);  // the gate never fell
}

TEST(SynthKv5, NonFiniteInputsAndParamsStayFinite) {
    for (int type : {351, 364}) {
        SynthRig r;
        r.src->fn = [](int port, int, long f) {
            if (f % 97 == 0) return port == 1 ? NAN : INFINITY;
            return port == 1 ? (f % 5000 < 2500 ? 1.0f : 0.0f) : (port == 0 ? -INFINITY : 0.9f);
        };
        r.add(type);
        r.param(0, 8, 0.99f);
        r.param(0, 4, NAN);
        r.param(0, 3, 1e30f);
        r.publish();
        const auto y = r.run(20000)[0];
        EXPECT_TRUE(all_finite(y)) << type;
    }
}

}  // namespace
}  // namespace tovra::test
