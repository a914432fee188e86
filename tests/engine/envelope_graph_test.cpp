#include <gtest/gtest.h>

#include "render_harness.h"
#include "test_modules.h"

namespace {

using tovra::Module;
using tovra::test::GateSourceModule;
using tovra::test::ProbeModule;
using tovra::test::RenderHarness;

constexpr int kFrames = 256;

struct Chain {
    int type;
    int gate_in, env_out;
    bool vca;
};

// gate source -> envelope (or VCA fed by a steady source) -> audio output,
// ADSR with A 3 ms, D 10 ms, S 0.5, R 50 ms.
struct ChainRig {
    RenderHarness h;
    GateSourceModule* gate = new GateSourceModule();
    Module* env = nullptr;

    explicit ChainRig(const Chain& c) {
        h.add_module(1, gate);
        h.add(2, c.type);
        h.poly(2, true);
        h.add(3, 3);
        h.wire(1, 0, 2, c.gate_in);
        h.wire(2, c.env_out, 3, 0);
        std::vector<int> order = {1, 2, 3};
        if (c.vca) {
            auto* source = new ProbeModule();
            source->output_value = 0.5f;
            h.add_module(4, source);
            h.wire(4, 0, 2, 0);
            order = {1, 4, 2, 3};
        }
        h.param(2, 0, 3);
        h.param(2, 4, 3);
        h.param(2, 8, 10);
        h.param(2, 10, 0.5f);
        h.param(2, 11, 50);
        h.publish(order);
        env = h.module(2);
    }
    void blocks(int n) {
        for (int b = 0; b < n; ++b) h.render(kFrames);
    }
};

constexpr Chain kChains[] = {{8, 0, 0, false}, {191, 1, 1, true}, {192, 0, 0, false}, {193, 1, 1, true}};

// The chain sleeps once the release has ended and wakes, from an idle
// envelope, in the block of the next gate.
TEST(EnvelopeGraph, ChainSleepsAfterReleaseAndWakesOnANewGate) {
    for (const Chain& c : kChains) {
        SCOPED_TRACE(c.type);
        ChainRig r(c);
        ASSERT_NE(r.env, nullptr);
        r.blocks(4);
        EXPECT_FALSE(r.env->awake(0)) << "no gate yet";

        r.gate->gate[0] = 1.0f;
        r.blocks(1);
        ASSERT_TRUE(r.env->awake(0)) << "woken in the block of the gate";
        EXPECT_FALSE(r.env->awake(1));
        EXPECT_GT(r.env->out(c.env_out, 0)[kFrames - 1], 0.5f);

        r.blocks(40);
        ASSERT_TRUE(r.env->awake(0)) << "held";
        EXPECT_NEAR(r.env->out(c.env_out, 0)[kFrames - 1], 0.5f, 1e-3f);
        if (c.vca) EXPECT_NEAR(r.env->out(0, 0)[kFrames - 1], 0.25f, 1e-3f);

        r.gate->gate[0] = 0.0f;
        r.blocks(20);
        EXPECT_FALSE(r.env->awake(0)) << "asleep after the release";
        EXPECT_EQ(r.env->out(c.env_out, 0)[kFrames - 1], 0.0f);

        r.gate->gate[0] = 1.0f;
        r.blocks(1);
        ASSERT_TRUE(r.env->awake(0));
        EXPECT_NEAR(r.env->out(c.env_out, 0)[0], 1.0f / 144.0f, 1e-6f) << "restarts from idle";
    }
}

// After the gate falls the voice stays awake and the release runs on
// without a restart until it has ended.
void expect_release_runs_out(const Chain& c) {
    SCOPED_TRACE(c.type);
    ChainRig r(c);
    r.gate->gate[0] = 1.0f;
    r.blocks(40);
    r.gate->gate[0] = 0.0f;
    float last = r.env->out(c.env_out, 0)[kFrames - 1];
    for (int b = 0; b < 4; ++b) {
        r.blocks(1);
        ASSERT_TRUE(r.env->awake(0)) << "block " << b;
        const float first = r.env->out(c.env_out, 0)[0];
        EXPECT_GT(first, 0.0f) << "block " << b;
        EXPECT_LT(first, last) << "block " << b;
        last = r.env->out(c.env_out, 0)[kFrames - 1];
    }
}

TEST(EnvelopeGraph, VcaReleaseRunsOutAfterTheGateFalls) {
    expect_release_runs_out(kChains[1]);
    expect_release_runs_out(kChains[3]);
}

// The voice runs its grace block when the gate falls and then rings on by
// itself: the render must not treat that as a wake (which resets the envelope
// in the middle of its release).
TEST(EnvelopeGraph, EnvelopeReleaseRunsOutAfterTheGateFalls) {
    expect_release_runs_out(kChains[0]);
    expect_release_runs_out(kChains[2]);
}

}  // namespace
