#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/random.h"
#include "modules/physical/ks_pluck_plus.h"
#include "physical_test_rig.h"
#include "render/node_access.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr int kKs = 109;
constexpr int kKsGate = 2;

std::vector<float> pluck(Module& m, double hz, float sr, int total, int gate = 2000) {
    fill_input(m, 0, 0, volts_for(hz));
    return render_voice(m, 0, kKsGate, total, gate, sr);
}

// The loop length is corrected for the damping filter and the DC blocker, so
// the fundamental stays on the note at any damping.
TEST(KSPluckPlus, PitchStaysOnTheNoteAtAnyDamping) {
    PolyScope poly(1);
    struct Case {
        double hz;
        float damping;
        float sr;
    };
    const Case cases[] = {{110, 0.0f, 48000}, {110, 0.5f, 48000}, {110, 0.9f, 48000}, {440, 0.0f, 48000},
                          {440, 0.5f, 48000}, {440, 0.9f, 48000}, {1760, 0.0f, 48000}, {1760, 0.5f, 48000},
                          {440, 0.5f, 96000}, {110, 0.5f, 44100}};
    for (const Case& c : cases) {
        auto m = make_model(kKs, {{4, c.damping}, {3, 0.999f}});
        const std::vector<float> x = pluck(*m, c.hz, c.sr, 256 + 65536);
        // The longest window over which the note is still well above its decay floor.
        size_t n = 4096;
        for (size_t cand : {8192u, 16384u, 32768u, 65536u})
            if (rms(x, 256 + cand * 3 / 4, 256 + cand) > 0.05 * rms(x, 256, 256 + cand / 4)) n = cand;
        const double f = peak_near(slice(x, 256, n), c.sr, c.hz);
        EXPECT_NEAR(cents(f, c.hz), 0.0, 3.0) << c.hz << " Hz, damping " << c.damping << " at " << c.sr;
    }
}

// A block at a new sample rate recomputes every cached value: the same
// instance plays in tune at 48 kHz and then at 96 kHz.
TEST(KSPluckPlus, SampleRateChangeRetunes) {
    PolyScope poly(1);
    auto m = make_model(kKs, {{3, 0.999f}});
    pluck(*m, 220, 48000.0f, 8192);
    fill_input(*m, 2, 0, 0.0f);
    m->process(256, 48000.0f);
    const std::vector<float> x = pluck(*m, 220, 96000.0f, 4096 + 65536);
    EXPECT_NEAR(cents(peak_near(slice(x, 4096, 65536), 96000.0, 220.0), 220.0), 0.0, 3.0);
}

// Decay 0 leaves only the pluck: the burst minus its comb copy. With Color 1
// (raw noise) and the shortest comb (one sample) the output is exactly
// 0.15 (u[n] - u[n-1]) over the burst, from the voice's own noise stream, and
// silence once the burst and its copy have passed.
TEST(KSPluckPlus, DecayZeroSoundsOnlyTheBurstMinusItsCombCopy) {
    PolyScope poly(1);
    auto m = make_model(kKs, {{3, 0.0f}, {5, 1.0f}, {6, 0.01f}});
    const uint64_t seed = static_cast<KSPluckPlus*>(m.get())->seed();
    const std::vector<float> x = pluck(*m, 1760, 48000.0f, 1024);
    Xoshiro128Plus g;
    seed_voice_stream(g, seed, 0);
    // Loop length at 1760 Hz, damping 0.5: between 26 and 28 samples.
    int burst = 0;
    float prev = 0.0f;
    for (int i = 0; i < 60; ++i) {
        Xoshiro128Plus peek = g;
        const float u = rand_bipolar_mantissa(peek.next());
        if (std::fabs(x[i] - 0.15f * (u - prev)) > 1e-6f) break;
        g = peek;
        prev = u;
        ++burst;
    }
    EXPECT_GE(burst, 26);
    EXPECT_LE(burst, 28);
    EXPECT_NEAR(x[burst], -0.15f * prev, 1e-6f) << "the comb copy of the last burst sample";
    for (size_t i = burst + 1; i < x.size(); ++i) ASSERT_EQ(x[i], 0.0f) << i;
}

// Vel scales the burst: at Decay 0 the whole output is linear in it, so
// Vel 0.5 gives 10^(-0.9) of the full-strength output sample for sample; an
// unpatched Vel (0) and Vel 1 are both full strength.
TEST(KSPluckPlus, VelocityScalesThePluck) {
    PolyScope poly(1);
    auto m = make_model(kKs, {{3, 0.0f}});
    std::vector<float> by_vel[3];
    const float vels[3] = {0.0f, 1.0f, 0.5f};
    for (int k = 0; k < 3; ++k) {
        m->panic();
        fill_input(*m, 7, 0, vels[k]);
        by_vel[k] = pluck(*m, 440, 48000.0f, 512);
    }
    const float gain = std::pow(10.0f, -0.9f);
    double energy = 0.0;
    for (size_t i = 0; i < 512; ++i) {
        EXPECT_EQ(by_vel[0][i], by_vel[1][i]);
        EXPECT_NEAR(by_vel[2][i], gain * by_vel[1][i], 1e-6f);
        energy += by_vel[1][i] * by_vel[1][i];
    }
    EXPECT_GT(energy, 0.01);
}

// After panic the same gate pattern replays sample for sample (noise, lines
// and filters all restart); a second instance has its own noise.
TEST(KSPluckPlus, PanicReplaysAndInstancesDiffer) {
    PolyScope poly(2);
    auto a = make_model(kKs);
    auto b = make_model(kKs);
    // Two voices with their own gate rhythms; a rise after a fall plucks on top of the ring.
    expect_replay(*a, *b, [](Module& m) {
        std::vector<float> out;
        for (int blk = 0; blk < 40; ++blk) {
            for (int v = 0; v < 2; ++v)
                for (int i = 0; i < 256; ++i) m.in(kKsGate, v)[i] = ((blk * 256 + i) / (1500 + 700 * v)) % 2 == 0;
            m.process(256, 48000.0f);
            for (int v = 0; v < 2; ++v) out.insert(out.end(), m.out(0, v), m.out(0, v) + 256);
        }
        return out;
    });
}

// Through the block render: the voice wakes with its gate, stays awake while
// the gate is held even after the string is silent (Decay 0), rings on after
// the fall and sleeps once its follower has died to -63.5 dB.
TEST(KSPluckPlus, RingsOutThroughTheBlockRender) {
    {
        ModelChain c(kKs, kKsGate, {{3, 0.0f}});
        c.blocks(2);
        EXPECT_FALSE(c.model->awake(0));
        c.gate->gate[0] = 1.0f;
        c.blocks(40);
        EXPECT_TRUE(c.model->awake(0)) << "held gate, silent string";
        EXPECT_EQ(c.model->out(0, 0)[255], 0.0f);
        c.gate->gate[0] = 0.0f;
        EXPECT_LE(c.blocks_until_asleep(50), 10) << "a silent string sleeps soon after the fall";
    }
    {
        ModelChain c(kKs, kKsGate, {{3, 0.9f}});
        c.gate->gate[0] = 1.0f;
        c.blocks(2);
        c.gate->gate[0] = 0.0f;
        c.blocks(10);
        ASSERT_TRUE(c.model->awake(0)) << "rings after the fall";
        EXPECT_GT(std::fabs(c.model->out(0, 0)[200]) + std::fabs(c.model->out(0, 0)[100]), 0.0f);
        const int slept = c.blocks_until_asleep(2000);
        ASSERT_GT(slept, 0) << "sleeps once rung out";
        EXPECT_FALSE(c.model->is_voice_internally_active(0));
    }
}

TEST(KSPluckPlus, NoiseOnEveryInputStaysFinite) {
    PolyScope poly(16);
    for (float sr : {44100.0f, 96000.0f}) EXPECT_TRUE(soak_finite(kKs, sr, 3.0, 12, 0x1234u + static_cast<uint32_t>(sr)));
    // NaN and infinities on the inputs read as 0.
    auto m = make_model(kKs);
    for (int p = 0; p < 8; ++p) fill_input(*m, p, 0, p % 2 ? NAN : INFINITY);
    m->process(256, 48000.0f);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(std::isfinite(m->out(0, 0)[i]));
}

// Eight awake voices run side by side in vectors; the voice-by-voice form
// gives the same samples bit for bit. Both forms play one scenario from the
// same seed (panic reseeds): every voice at its own pitch with retriggers,
// velocities, modulated inputs (NaN and infinities among them), gliding
// parameters, voices falling asleep and waking (so groups change), odd block
// sizes and the pitch extremes.
TEST(KSPluckPlus, VoicesSideBySideMatchOneAtATime) {
    struct Case {
        int polyphony;
        float sr;
        std::vector<int> blocks;
    };
    const Case cases[] = {{16, 48000.0f, {256}},
                          {16, 96000.0f, {1, 7, 64, 65, 100, 256, 4096}},
                          {12, 44100.0f, {128, 3, 200}},
                          {9, 22050.0f, {256, 63}},
                          {8, 48000.0f, {17, 256}}};
    for (const Case& c : cases) {
        PolyScope poly(c.polyphony);
        auto m = make_model(kKs);
        auto* ks = static_cast<KSPluckPlus*>(m.get());
        auto play = [&](bool scalar) {
            ks->use_scalar_voices(scalar);
            m->set_param(0, 4.0f);
            m->set_param(1, -2.0f);
            for (int p = 2; p < 12; ++p) m->set_param(p, p == 3 ? 0.995f : 0.3f + 0.03f * p);
            m->panic();
            std::vector<float> out;
            int t = 0;
            for (int b = 0; b < 48; ++b) {
                const int n = c.blocks[static_cast<size_t>(b) % c.blocks.size()];
                for (int v = 0; v < kMaxVoices; ++v) {
                    awake_of(*m)[v] = !((v == 3 || v == 12) && b >= 10 && b < 20) && !(v == 5 && b % 7 == 3);
                    for (int i = 0; i < n; ++i) {
                        const int k = t + i;
                        const float pitch = v == 0 ? 20.0f : v == 1 ? -20.0f : -2.0f + 0.25f * v;
                        m->in(0, v)[i] = pitch;
                        m->in(1, v)[i] = std::sin(0.001f * k + v);
                        m->in(2, v)[i] = ((k + 97 * v) % (1500 + 100 * v)) < 700 ? 1.0f : 0.0f;
                        m->in(3, v)[i] = v == 7 ? NAN : std::sin(0.0007f * k * v);
                        m->in(4, v)[i] = v == 8 ? INFINITY : std::cos(0.0003f * k + v);
                        m->in(5, v)[i] = (k / 300) % 2 ? 1.0f : -1.0f;
                        m->in(6, v)[i] = std::sin(0.002f * k);
                        m->in(7, v)[i] = 0.1f * static_cast<float>((k / 1000 + v) % 12) - 0.05f;
                    }
                }
                if (b % 5 == 2) m->set_param(2 + b % 10, (b % 3) * 0.4f - 0.2f);
                if (b == 30) m->set_param(3, 0.0f);
                if (b == 36) m->set_param(4, 0.0f);
                if (b == 40) m->set_param(6, 0.5f);
                m->process(n, c.sr);
                t += n;
                for (int v = 0; v < c.polyphony; ++v) {
                    out.push_back(m->is_voice_internally_active(v) ? 1.0f : 0.0f);
                    if (m->awake(v)) out.insert(out.end(), m->out(0, v), m->out(0, v) + n);
                }
            }
            return out;
        };
        const std::vector<float> one = play(true);
        const std::vector<float> side = play(false);
        ASSERT_EQ(one.size(), side.size());
        size_t loud = 0;
        for (float x : one) loud += std::fabs(x) > 1e-3f;
        EXPECT_GT(loud, one.size() / 10) << "the scenario sounds";
        size_t first = one.size();
        for (size_t i = 0; i < one.size() && first == one.size(); ++i)
            if (std::memcmp(&one[i], &side[i], sizeof(float)) != 0) first = i;
        EXPECT_EQ(first, one.size()) << "polyphony " << c.polyphony << " at " << c.sr << ": first difference at "
                                     << first;
    }
}

}  // namespace

// The eight-lane form skips the shaped burst and its comb copy while every
// lane's excitation line and colour memory hold only +0, and keeps the loop
// pole while the damping holds; the voice-by-voice form gives the same
// samples bit for bit. 1 to 16 voices, blocks of 1, 37, 64 and 256 frames:
// each voice plucks, rings out for longer than the excitation line through
// a pitch that glides every sample (with Fine gliding by blocks and the
// damping held or moving), and plucks again at its own time; low notes
// with Position 0.5 read the comb copy far back.
TEST(KSPluckPlus, QuietBurstAndHeldPoleMatchOneAtATime) {
    const int blocks[] = {1, 37, 64, 256};
    for (int voices = 1; voices <= 16; ++voices) {
        const int block = blocks[voices % 4];
        const float sr = voices % 5 == 2 ? 44100.0f : 48000.0f;
        PolyScope poly(voices);
        auto m = make_model(kKs);
        auto* ks = static_cast<KSPluckPlus*>(m.get());
        auto play = [&](bool scalar) {
            ks->use_scalar_voices(scalar);
            m->set_param(2, 0.0f);
            m->set_param(5, voices % 2 ? 0.2f : 0.7f);  // Color below and above 0.5
            m->set_param(9, 0.3f);                       // Damp Mod
            m->set_param(6, voices % 3 ? 0.5f : 0.1f);   // the longest comb copy, or a short one
            m->panic();
            std::vector<float> out;
            const int total = block == 1 ? 7000 : 14000;
            for (int t = 0; t < total; t += block) {
                const int n = std::min(block, total - t);
                for (int v = 0; v < voices; ++v)
                    for (int i = 0; i < n; ++i) {
                        const int k = t + i;
                        const int again = (block == 1 ? 4500 : 9000) + 500 * (v % 3);
                        // Voices 2, 6, 10 and 14 near 20 Hz: a comb copy of up to 1200 frames.
                        m->in(0, v)[i] = (v % 4 == 2 ? -4.4f : -1.0f + 0.1f * v) + 0.2f * std::sin(0.0005f * k + v);
                        m->in(2, v)[i] = (k >= 100 + 37 * v && k < 150 + 37 * v) || (k >= again && k < again + 60) ? 1.0f : 0.0f;
                        m->in(4, v)[i] = v % 4 == 1 && (k / 2000) % 2 ? std::sin(0.001f * k) : 0.0f;
                        m->in(7, v)[i] = 0.3f + 0.04f * v;
                    }
                if (t % 512 < block) m->set_param(2, (t / 512) % 2 ? 25.0f : -25.0f);
                m->process(n, sr);
                for (int v = 0; v < voices; ++v) {
                    out.push_back(m->is_voice_internally_active(v) ? 1.0f : 0.0f);
                    out.insert(out.end(), m->out(0, v), m->out(0, v) + n);
                }
            }
            return out;
        };
        const std::vector<float> one = play(true);
        const std::vector<float> side = play(false);
        ASSERT_EQ(one.size(), side.size());
        size_t loud = 0, first = one.size();
        for (size_t i = 0; i < one.size(); ++i) {
            loud += std::fabs(one[i]) > 1e-4f;
            if (first == one.size() && std::memcmp(&one[i], &side[i], sizeof(float)) != 0) first = i;
        }
        EXPECT_GT(loud, one.size() / 10) << voices << " voices: the scenario sounds";
        EXPECT_EQ(first, one.size()) << voices << " voices, blocks of " << block << ": first difference at " << first;
    }
}

namespace {

// While the pitch glides, the loop length and cap lie on chords between
// exact tunings at most 1/256 octave apart: the strings sound within a small
// tolerance of the exact tuning of every frame (the former form, kept with
// use_pitch_spans(false)): within 3e-4 to 5e-4 of the peak over half a
// second of ringing strings. A pitch that holds or jumps, or moves under a
// moving damping, is tuned exactly, bit for bit. Sixteen voices (two groups of eight) and five (voice by
// voice), Fine gliding by blocks, the V/Oct sweeping slowly, fast and in
// steps, the damping held or moving.
TEST(KSPluckPlus, GlidingPitchOnChordsStaysNearTheExactTuning) {
    struct Case {
        const char* name;
        int voices;
        float sr;
        int block;
        float sweep;   // V/Oct sweep, octaves per second (0: none)
        bool steps;    // the V/Oct jumps by a fifth every 3000 frames instead
        bool fine;     // Fine glides between -30 and +30 cents by blocks
        bool damping;  // Damp Mod moving
        double tolerance;  // largest difference over the peak of the exact form
    };
    const Case cases[] = {
        {"Fine gliding, sixteen", 16, 48000.0f, 256, 0.0f, false, true, false, 3e-4},
        {"Fine gliding, five, blocks of 37", 5, 44100.0f, 37, 0.0f, false, true, false, 3e-4},
        {"slow sweep, sixteen, blocks of 64", 16, 48000.0f, 64, 0.5f, false, false, false, 5e-4},
        {"fast sweep, 96 kHz", 9, 96000.0f, 100, 8.0f, false, false, false, 5e-4},
        {"sweep under a moving damping", 16, 48000.0f, 64, 0.5f, false, false, true, 0.0},
        {"steps, held damping", 16, 48000.0f, 256, 0.0f, true, false, false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolyScope poly(c.voices);
        std::vector<float> out[2];
        auto m = make_model(kKs, {{3, 0.995f}, {4, 0.4f}, {9, c.damping ? 0.3f : 0.0f}});
        auto* ks = static_cast<KSPluckPlus*>(m.get());
        for (int form = 0; form < 2; ++form) {
            // The same instance both times: panic replays its noise.
            ks->use_pitch_spans(form == 0);
            m->set_param(2, 0.0f);
            m->panic();
            int t = 0;
            for (int b = 0; t < 24000; ++b) {
                const int n = c.block;
                for (int v = 0; v < c.voices; ++v) {
                    awake_of(*m)[v] = true;
                    for (int i = 0; i < n; ++i) {
                        const int k = t + i;
                        const float s = static_cast<float>(k) / c.sr;
                        float pitch = -1.5f + 0.17f * v;
                        if (c.steps) pitch += ((k / 3000 + v) % 2) * (7.0f / 12.0f);
                        if (c.sweep > 0.0f) pitch += 0.5f * std::sin(c.sweep * s * 2.0f + v);
                        m->in(0, v)[i] = pitch;
                        m->in(2, v)[i] = ((k + 211 * v) % 12000) < 600 ? 1.0f : 0.0f;
                        m->in(4, v)[i] = c.damping ? std::sin(0.0011f * k + v) : 0.0f;
                    }
                }
                if (c.fine) m->set_param(2, b % 2 ? 30.0f : -30.0f);
                m->process(n, c.sr);
                for (int v = 0; v < c.voices; ++v) out[form].insert(out[form].end(), m->out(0, v), m->out(0, v) + n);
                t += n;
            }
        }
        ASSERT_EQ(out[0].size(), out[1].size());
        double peak = 0.0, worst = 0.0;
        for (size_t i = 0; i < out[1].size(); ++i) {
            peak = std::max(peak, std::fabs(static_cast<double>(out[1][i])));
            worst = std::max(worst, std::fabs(static_cast<double>(out[0][i]) - out[1][i]));
        }
        EXPECT_GT(peak, 0.05) << "the strings sound";
        EXPECT_LE(worst, c.tolerance * peak) << "largest difference " << worst << " at peak " << peak;
    }
}

}  // namespace
