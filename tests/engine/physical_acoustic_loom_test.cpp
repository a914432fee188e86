#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/physical/acoustic_loom.h"
#include "physical_test_rig.h"
#include "render/node_access.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr int kLoom = 369;
constexpr int kLoomGate = 1;

TEST(AcousticLoom, EveryModelPlaysAtTheNote) {
    PolyScope poly(1);
    for (int model = 0; model < 4; ++model)
        for (double hz : {220.0, 440.0})
            for (float sr : {48000.0f, 44100.0f}) {
                auto m = make_model(kLoom, {{0, static_cast<float>(model)}, {9, 0.0f}});
                const std::vector<float> x = play_note(*m, kLoomGate, hz, 9600 + 32768, 100000, sr);
                ASSERT_GT(rms(x, 9600), 1e-3) << "model " << model << " sounds";
                EXPECT_NEAR(cents(peak_near(slice(x, 9600, 32768), sr, hz, 0.1), hz), 0.0, 50.0)
                    << "model " << model << " at " << hz << " Hz, " << sr;
            }
}

TEST(AcousticLoom, BowedWithoutPressureIsSilent) {
    PolyScope poly(1);
    auto m = make_model(kLoom, {{0, 2.0f}, {5, 0.0f}});
    for (float s : play_note(*m, kLoomGate, 220.0, 8192, 6000)) ASSERT_EQ(s, 0.0f);
    m->set_param(5, 0.5f);
    m->panic();
    EXPECT_GT(rms(play_note(*m, kLoomGate, 220.0, 8192, 6000)), 1e-3);
}

// With Noise 0 every model is deterministic, so a Model change with the gate
// held must give exactly the new model's note from silence; setting the same
// Model again changes nothing.
TEST(AcousticLoom, ModelChangeReattacksAndTheSameModelChangesNothing) {
    PolyScope poly(1);
    const struct {
        int from, to;
    } changes[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    for (const auto& c : changes) {
        auto m = make_model(kLoom, {{0, static_cast<float>(c.from)}, {6, 0.0f}});
        const std::vector<float> changed = play_note(*m, kLoomGate, 262.0, 8192, 100000, 48000.0f, 0, [&](Module& mod, int done) {
            if (done == 2048) mod.set_param(0, static_cast<float>(c.to));
        });
        EXPECT_GT(rms(changed, 0, 2048), 0.0) << c.from;
        m->panic();
        const std::vector<float> fresh = play_note(*m, kLoomGate, 262.0, 8192 - 2048, 100000);
        for (size_t i = 0; i < fresh.size(); ++i) ASSERT_EQ(changed[2048 + i], fresh[i]) << c.from << "->" << c.to << " " << i;

        m->panic();
        const std::vector<float> plain = play_note(*m, kLoomGate, 262.0, 4096, 3000);
        m->panic();
        const std::vector<float> same = play_note(*m, kLoomGate, 262.0, 4096, 3000, 48000.0f, 0, [&](Module& mod, int done) {
            if (done == 1024) mod.set_param(0, static_cast<float>(c.to) + 0.3f);
        });
        for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], same[i]) << c.to << " " << i;
    }
}

// Each pair of indices writes one value: setting either gives the same note,
// and it differs from the note at the default.
TEST(AcousticLoom, DuplicateIndicesSetOneValue) {
    PolyScope poly(1);
    const struct {
        int a, b;
        float value, fallback;
        int model;
    } pairs[] = {{6, 14, 0.9f, 0.5f, 0}, {10, 16, 11.0f, 5.735f, 1}, {13, 17, 0.8f, 0.0f, 2}, {15, 18, 0.5f, 1.0f, 3}};
    for (const auto& p : pairs) {
        // Vibrato depth on, so that the rate is heard.
        auto m = make_model(kLoom, {{0, static_cast<float>(p.model)}, {13, p.a == 10 ? 0.5f : 0.0f}});
        std::vector<float> by[3];
        for (int k = 0; k < 3; ++k) {
            m->set_param(p.a, p.fallback);
            if (k < 2) m->set_param(k == 0 ? p.a : p.b, p.value);
            m->panic();
            by[k] = play_note(*m, kLoomGate, 300.0, 8192, 6000);
        }
        size_t changed = 0;
        for (size_t i = 0; i < by[0].size(); ++i) {
            ASSERT_EQ(by[0][i], by[1][i]) << p.a << "/" << p.b << " " << i;
            changed += by[0][i] != by[2][i];
        }
        EXPECT_GT(changed, by[0].size() / 2) << p.a;
    }
}

TEST(AcousticLoom, PanicReplaysEveryModelAndInstancesDiffer) {
    PolyScope poly(1);
    for (int model = 0; model < 4; ++model) {
        SCOPED_TRACE(model);
        auto a = make_model(kLoom, {{0, static_cast<float>(model)}, {13, 0.3f}});
        auto b = make_model(kLoom, {{0, static_cast<float>(model)}, {13, 0.3f}});
        // The bow uses no noise: two Bowed instances agree.
        expect_replay(*a, *b, notes(kLoomGate, 262.0, 6144, 4000), model != 2);
    }
}

// Held: awake. Released: the wind envelope falls, the follower decays by
// 0.9995 per frame, then the voice sleeps. A voice that the block render has
// put to sleep while it still rings is rendered anyway.
TEST(AcousticLoom, RingsOutAndRendersInternallyActiveVoices) {
    {
        ModelChain c(kLoom, kLoomGate);
        c.gate->gate[0] = 1.0f;
        c.blocks(30);
        ASSERT_TRUE(c.model->awake(0));
        EXPECT_GT(std::fabs(c.model->out(0, 0)[10]) + std::fabs(c.model->out(0, 0)[100]), 0.0f);
        c.gate->gate[0] = 0.0f;
        c.blocks(1);
        EXPECT_TRUE(c.model->is_voice_internally_active(0));
        const int slept = c.blocks_until_asleep(2000);
        ASSERT_GT(slept, 0);
        EXPECT_FALSE(c.model->is_voice_internally_active(0));
    }
    PolyScope poly(2);
    auto m = make_model(kLoom);
    fill_input(*m, 0, 0, 0.0f);
    fill_input(*m, kLoomGate, 0, 1.0f);
    for (int b = 0; b < 20; ++b) m->process(256, 48000.0f);
    fill_input(*m, kLoomGate, 0, 0.0f);
    awake_of(*m)[0] = false;
    m->process(256, 48000.0f);
    double level = 0.0;
    for (int i = 0; i < 256; ++i) level += std::fabs(m->out(0, 0)[i]);
    EXPECT_GT(level, 0.0) << "still ringing, so rendered while asleep";
    // Voices above the polyphony are cleared: all 16 play, then the
    // polyphony drops to 2 with every gate still held.
    for (int v = 2; v < kMaxVoices; ++v) fill_input(*m, kLoomGate, v, 1.0f);
    {
        PolyScope all(kMaxVoices);
        for (int b = 0; b < 4; ++b) m->process(256, 48000.0f);
        double ringing = 0.0;
        for (int i = 0; i < 256; ++i) ringing += std::fabs(m->out(0, kMaxVoices - 1)[i]);
        ASSERT_GT(ringing, 0.0);
    }
    m->process(256, 48000.0f);
    for (int v = 2; v < kMaxVoices; ++v)
        for (int i = 0; i < 256; ++i) ASSERT_EQ(m->out(0, v)[i], 0.0f) << v;
}

TEST(AcousticLoom, NonFiniteVoiceResetsAloneWhileOthersPlayOn) {
    PolyScope poly(3);
    for (int model = 0; model < 4; ++model) {
        SCOPED_TRACE(model);
        auto m = make_model(kLoom, {{0, static_cast<float>(model)}});
        auto* loom = static_cast<AcousticLoom*>(m.get());
        const FaultRuns r = run_with_fault(*m, kLoomGate, [loom] { loom->inject_fault(1); });
        EXPECT_EQ(loom->guard_resets(), 1);
        // The gate is still high after the reset: it rises again and the voice plays on.
        EXPECT_GT(rms(r.faulty[1], 2048), 0.0);
    }
}

TEST(AcousticLoom, NoiseOnEveryInputStaysFinite) {
    PolyScope poly(16);
    for (float sr : {44100.0f, 96000.0f})
        for (int model = 0; model < 4; ++model)
            EXPECT_TRUE(soak_finite(kLoom, sr, 1.0, 19, 60u + model, 1, {{0, static_cast<float>(model)}}))
                << model << " at " << sr;
}

}  // namespace
