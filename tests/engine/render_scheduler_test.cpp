#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_globals.h"
#include "render_harness.h"
#include "test_modules.h"

using namespace tovra;
using namespace tovra::test;

namespace {

// Outputs a fixed value on outlet 0 of every voice it renders; mono by default.
class ConstModule : public Module {
public:
    explicit ConstModule(float v, bool poly = false) : value(v) {
        type_id = 9010;
        is_poly = poly;
    }
    void process(int frames, float) override {
        ++process_calls;
        for (int v = 0; v < voice_count(); ++v)
            for (int i = 0; i < frames; ++i) out(0, v)[i] = value;
    }
    float value;
    int process_calls = 0;
};

// Keeps its inputs: the render never clears them; it clears row 0 itself.
class KeepInputsModule : public Module {
public:
    KeepInputsModule() {
        type_id = 9011;
        keeps_inputs = true;
        is_anchor = true;
    }
    void process(int frames, float) override {
        seen.push_back(in(0, 0)[0]);
        for (int i = 0; i < frames; ++i) in(0, 0)[i] = 0.0f;
    }
    std::vector<float> seen;
};

TEST(Scheduler, WithoutGateSourcesEveryNodeIsAlwaysOn) {
    RenderHarness h;
    auto* p = new PassModule();
    h.add_module(1, p);
    h.publish({1});
    for (int i = 0; i < 10; ++i) h.render(64);
    EXPECT_EQ(p->process_calls, 9);  // from the second block on
    for (int v = 0; v < 8; ++v) EXPECT_TRUE(p->awake(v));
    EXPECT_FALSE(p->awake(8));  // polyphony 8
}

TEST(Scheduler, GatedChainSleepsAfterOneGraceBlockAndWakesTogether) {
    RenderHarness h;
    auto* gate = new GateSourceModule();
    auto* a = new PassModule();
    auto* b = new PassModule();
    h.add_module(1, gate);
    h.add_module(2, a);
    h.add_module(3, b);
    h.wire(1, 0, 2, 0);
    h.wire(2, 0, 3, 0);
    h.publish({1, 2, 3});
    for (int i = 0; i < 3; ++i) h.render(64);
    EXPECT_EQ(a->process_calls, 0) << "a gated chain starts asleep";

    gate->gate[2] = 1.0f;
    h.render(64);  // the gate walk wakes voice 2 downstream within this block
    EXPECT_EQ(a->process_calls, 1);
    EXPECT_TRUE(b->awake(2));
    EXPECT_FALSE(b->awake(1));
    EXPECT_FLOAT_EQ(b->out(0, 2)[63], 1.0f);
    for (int i = 0; i < 3; ++i) h.render(64);
    EXPECT_EQ(a->process_calls, 4);

    gate->gate[2] = 0.0f;
    h.render(64);  // active during this block (set last block)
    h.render(64);  // grace block
    const int calls = a->process_calls;
    h.render(64);
    h.render(64);
    EXPECT_EQ(a->process_calls, calls) << "asleep after the grace block";
    EXPECT_FALSE(a->awake(2));
    EXPECT_FLOAT_EQ(b->out(0, 2)[0], 0.0f) << "a sleeping node's outputs are zeroed once";

    gate->gate[5] = 1.0f;
    h.render(64);
    EXPECT_TRUE(a->awake(5));
    EXPECT_TRUE(b->awake(5));
}

TEST(Scheduler, GatePortWakesOnlyOnARisingEdge) {
    RenderHarness h;
    auto* gate = new GateSourceModule();  // makes the probe gated, so it can sleep
    auto* trigger = new ConstModule(0.0f);
    auto* p = new ProbeModule();
    p->gate_port = 3;
    h.add_module(1, gate);
    h.add_module(2, trigger);
    h.add_module(3, p);
    h.wire(1, 0, 3, 0);
    h.wire(2, 0, 3, 3);
    h.publish({1, 2, 3});
    for (int i = 0; i < 4; ++i) h.render(64);
    ASSERT_EQ(p->process_calls, 0);

    trigger->value = 1.0f;
    h.render(64);
    EXPECT_EQ(p->process_calls, 1);
    ASSERT_EQ(p->wakes.size(), 1u);
    EXPECT_EQ(p->wakes[0].voice, 0);
    EXPECT_NEAR(p->wakes[0].ms, 4 * 64 / 48.0f, 0.01f);  // asleep for the four blocks before
    // The woken voice is kept one block and runs its grace block; the gate
    // that stays high does not wake it again.
    for (int i = 0; i < 6; ++i) h.render(64);
    const int calls = p->process_calls;
    h.render(64);
    EXPECT_EQ(p->process_calls, calls);
    EXPECT_EQ(p->wakes.size(), 1u);

    trigger->value = 0.0f;
    h.render(64);
    trigger->value = 1.0f;
    h.render(64);
    EXPECT_EQ(p->wakes.size(), 2u);
    EXPECT_EQ(p->process_calls, calls + 1);
}

// A tail with silent inputs rings on for as long as its output sounds,
// whatever its tail_ms, and keeps the nodes after it awake; once silent it
// runs on for its gap (an echo on its way) and then sleeps. An input an
// always-on node feeds does not keep it from ringing on once nothing else
// keeps it awake.
TEST(Scheduler, TailRingsWhileItSoundsThenForItsGapAndKeepsDownstreamAlive) {
    struct Case {
        const char* name;
        bool feed_input;
        uint32_t mask;
        float gap_ms;
        bool rings;
    };
    const Case cases[] = {
        {"silent inputs", false, 0u, 0.0f, true},
        {"input fed by an always-on node", true, 0u, 0.0f, true},
        {"masked input ignored", true, 1u, 0.0f, true},
        {"silent inputs with a gap", false, 0u, 50.0f, true},
    };
    for (const Case& c : cases) {
        RenderHarness h;
        auto* gate = new GateSourceModule();
        auto* tail = new TailModule();
        tail->tail_gap_ms = c.gap_ms;
        auto* after = new PassModule();
        h.add_module(1, gate);
        h.add_module(2, tail);
        h.add_module(4, after);
        h.wire(1, 0, 2, 1);
        if (c.feed_input) {
            h.add_module(3, new ConstModule(0.5f));
            h.wire(3, 0, 2, 0);
        }
        h.wire(2, 0, 4, 0);
        h.publish(c.feed_input ? std::vector<int>{1, 3, 2, 4} : std::vector<int>{1, 2, 4});
        engine_set_node_non_signal_in_mask(2, c.mask);
        gate->gate[0] = 1.0f;
        for (int i = 0; i < 4; ++i) h.render(64);
        gate->gate[0] = 0.0f;
        // 400 blocks of 64 frames are 533 ms, five times tail_ms.
        int alive_blocks = 0;
        for (int i = 0; i < 400; ++i) {
            const int before = tail->process_calls;
            h.render(64);
            if (tail->process_calls > before) ++alive_blocks;
            if (tail->process_calls > before && i > 2) EXPECT_TRUE(after->awake(0)) << c.name << " block " << i;
        }
        if (!c.rings) {
            EXPECT_LE(alive_blocks, 3) << c.name;
            continue;
        }
        EXPECT_EQ(alive_blocks, 400) << c.name << ": rings while it sounds";
        // Silent from now on: asleep after its gap (50 ms = 37.5 blocks).
        tail->level = 0.0f;
        if (c.feed_input) static_cast<ConstModule*>(h.module(3))->value = 0.0f;
        int more = 0;
        for (int i = 0; i < 200; ++i) {
            const int before = tail->process_calls;
            h.render(64);
            if (tail->process_calls > before) ++more;
        }
        const int gap_blocks = static_cast<int>(c.gap_ms * 48.0f / 64.0f);
        EXPECT_GE(more, gap_blocks) << c.name;
        EXPECT_LE(more, gap_blocks + 4) << c.name;
        EXPECT_FALSE(tail->awake(0)) << c.name;
    }
}

// Sounding again within its gap (the next echo), a tail rings on; the gap
// counts from when it last sounded.
TEST(Scheduler, TailThatSoundsAgainWithinItsGapRingsOn) {
    RenderHarness h;
    auto* gate = new GateSourceModule();
    auto* tail = new TailModule();
    tail->tail_gap_ms = 50.0f;  // 37.5 blocks of 64 frames
    h.add_module(1, gate);
    h.add_module(2, tail);
    h.wire(1, 0, 2, 1);
    h.publish({1, 2});
    gate->gate[0] = 1.0f;
    for (int i = 0; i < 4; ++i) h.render(64);
    gate->gate[0] = 0.0f;
    for (int i = 0; i < 3; ++i) h.render(64);  // ringing on its own
    ASSERT_TRUE(tail->awake(0));
    for (int echo = 0; echo < 5; ++echo) {
        tail->level = 0.0f;
        for (int i = 0; i < 30; ++i) h.render(64);
        ASSERT_TRUE(tail->awake(0)) << "echo " << echo << " is on its way";
        tail->level = 0.5f;
        for (int i = 0; i < 3; ++i) h.render(64);
    }
    tail->level = 0.0f;
    for (int i = 0; i < 60; ++i) h.render(64);
    EXPECT_FALSE(tail->awake(0));
}

TEST(Scheduler, ChainHolderKeepsFeedersAndDownstreamAwakeWithoutAgeLimit) {
    RenderHarness h;
    auto* gate = new GateSourceModule();
    auto* feeder = new PassModule();
    auto* holder = new TailModule(true);
    auto* after = new PassModule();
    h.add_module(1, gate);
    h.add_module(2, feeder);
    h.add_module(3, holder);
    h.add_module(4, after);
    h.wire(1, 0, 2, 0);
    h.wire(2, 0, 3, 0);
    h.wire(3, 0, 4, 0);
    h.publish({1, 2, 3, 4});
    gate->gate[1] = 1.0f;
    for (int i = 0; i < 3; ++i) h.render(64);
    gate->gate[1] = 0.0f;
    for (int i = 0; i < 400; ++i) h.render(64);  // far beyond tail_ms
    EXPECT_TRUE(feeder->awake(1));
    EXPECT_TRUE(holder->awake(1));
    EXPECT_TRUE(after->awake(1));
    holder->level = 0.0f;  // falls silent: the chain may sleep now
    for (int i = 0; i < 5; ++i) h.render(64);
    EXPECT_FALSE(feeder->awake(1));
    EXPECT_FALSE(holder->awake(1));
}

// A chain holder that modulates a node (an envelope on a VCA's Mod input)
// holds what feeds that node too: the oscillator into the VCA stays awake
// while the envelope sounds, and sleeps with it.
TEST(Scheduler, ChainHolderKeepsTheFeedersOfTheNodesItDrives) {
    RenderHarness h;
    auto* gate = new GateSourceModule();
    auto* osc = new PassModule();
    auto* env = new TailModule(true);
    auto* vca = new PassModule();
    auto* mono_sum = new PassModule(false);
    auto* other = new PassModule();  // feeds only the mono sum
    h.add_module(1, gate);
    h.add_module(2, osc);
    h.add_module(3, env);
    h.add_module(4, vca);
    h.add_module(5, other);
    h.add_module(6, mono_sum);
    h.wire(1, 0, 2, 0);
    h.wire(1, 0, 3, 0);
    h.wire(1, 0, 5, 0);
    h.wire(2, 0, 4, 0);
    h.wire(3, 0, 4, 1);
    h.wire(4, 0, 6, 0);
    h.wire(5, 0, 6, 0);
    h.publish({1, 2, 3, 4, 5, 6});
    gate->gate[1] = 1.0f;
    for (int i = 0; i < 3; ++i) h.render(64);
    gate->gate[1] = 0.0f;
    for (int i = 0; i < 200; ++i) h.render(64);
    EXPECT_TRUE(osc->awake(1)) << "feeds the VCA the envelope drives";
    EXPECT_TRUE(vca->awake(1));
    EXPECT_TRUE(mono_sum->awake(0));
    EXPECT_FALSE(other->awake(1)) << "only feeds a mono node after the voice";
    env->level = 0.0f;
    for (int i = 0; i < 5; ++i) h.render(64);
    EXPECT_FALSE(osc->awake(1));
    EXPECT_FALSE(vca->awake(1));
}

TEST(Scheduler, KeepInputsNodeSeesLaterNodesOutputOfThePreviousBlock) {
    RenderHarness h;
    auto* keep = new KeepInputsModule();
    auto* src = new ConstModule(1.0f);
    h.add_module(1, keep);
    h.add_module(2, src);
    h.wire(2, 0, 1, 0);
    h.publish({1, 2});
    for (int b = 0; b < 5; ++b) {
        src->value = static_cast<float>(b + 1);
        h.render(32);
    }
    // Block 0: the source sleeps (not yet on); from block 1 on it runs after
    // the keeper, whose next block reads that value.
    ASSERT_EQ(keep->seen.size(), 5u);
    EXPECT_FLOAT_EQ(keep->seen[0], 0.0f);
    EXPECT_FLOAT_EQ(keep->seen[1], 0.0f);
    EXPECT_FLOAT_EQ(keep->seen[2], 2.0f);
    EXPECT_FLOAT_EQ(keep->seen[3], 3.0f);
    EXPECT_FLOAT_EQ(keep->seen[4], 4.0f);
}

TEST(Scheduler, OutputMixFollowsThePanLawClampsAndSilencesNonFinite) {
    const float c45 = std::cos(3.1415927f * 0.25f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float l, r, pan, vol;
        int channels;
        float want_l, want_r;
    };
    const Case cases[] = {
        {0.5f, 0.5f, 0.5f, 0.8f, 2, 0.5f * c45 * 0.8f, 0.5f * c45 * 0.8f},
        {1.5f, -1.5f, 0.5f, 0.8f, 2, c45 * 0.8f, -c45 * 0.8f},
        {0.5f, 0.5f, 0.0f, 1.0f, 2, 0.5f, 0.0f},
        {0.5f, 0.5f, 1.0f, 1.0f, 2, 0.5f * std::cos(3.1415927f * 0.5f), 0.5f},
        {nan, 0.25f, 0.5f, 1.0f, 2, 0.0f, 0.25f * c45},
        {inf, 0.25f, 0.5f, 1.0f, 2, 0.0f, 0.25f * c45},
        {0.4f, 0.2f, 0.5f, 1.0f, 1, (0.4f * c45 + 0.2f * c45) * 0.5f, 0.0f},
        {0.4f, 0.2f, 0.5f, 0.0f, 2, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        RenderHarness h(48000.0f, c.channels);
        h.add_module(1, new ConstModule(c.l));
        h.add_module(2, new ConstModule(c.r));
        h.add(3, 3);
        h.wire(1, 0, 3, 0);
        h.wire(2, 0, 3, 1);
        h.publish({1, 2, 3});
        engine_set_master_pan(c.pan);
        engine_set_master_volume(c.vol);
        h.render(32);
        const std::vector<float>& out = h.render(32);
        EXPECT_NEAR(out[(31) * c.channels], c.want_l, 1e-6f) << c.l << " pan " << c.pan;
        if (c.channels == 2) EXPECT_NEAR(out[31 * 2 + 1], c.want_r, 1e-6f) << c.r << " pan " << c.pan;
    }
}

TEST(Scheduler, OutputSumsPolyVoicesAndOnlyOneOutputReachesTheDevice) {
    RenderHarness h;
    engine_set_max_polyphony(4);
    h.add_module(1, new ConstModule(0.2f, true));
    h.add_module(2, new ConstModule(0.7f));
    h.add(3, 3);
    h.add(4, 3);
    h.wire(1, 0, 3, 0);
    h.wire(2, 0, 4, 0);
    h.publish({1, 2, 3, 4});
    engine_set_master_pan(0.0f);
    engine_set_master_volume(1.0f);
    h.render(16);
    const float l = h.render(16)[0];
    // Node 3 sums 4 voices of 0.2; node 4 would give 0.7. Never both.
    EXPECT_TRUE(std::fabs(l - 0.8f) < 1e-6f || std::fabs(l - 0.7f) < 1e-6f) << l;
}

TEST(Scheduler, PolyphonyOneLeavesEveryOtherVoiceUntouched) {
    RenderHarness h;
    engine_set_max_polyphony(1);
    auto* p = new ProbeModule();
    p->is_poly = true;
    p->output_value = 1.0f;
    h.add_module(1, p);
    h.publish({1});
    for (int i = 0; i < 3; ++i) h.render(64);
    EXPECT_TRUE(p->awake_seen[0]);
    for (int v = 1; v < kMaxVoices; ++v) {
        EXPECT_FALSE(p->awake_seen[v]);
        EXPECT_FLOAT_EQ(p->out(0, v)[0], 0.0f);
    }
}

TEST(Scheduler, PanicFromTheApplicationRunsAtTheNextBlockStart) {
    RenderHarness h;
    auto* gate = new GateSourceModule();
    auto* p = new ProbeModule();
    p->is_poly = true;
    p->output_value = 1.0f;
    h.add_module(1, gate);
    h.add_module(2, p);
    h.wire(1, 0, 2, 0);
    h.publish({1, 2});
    gate->gate[0] = 1.0f;
    for (int i = 0; i < 3; ++i) h.render(64);
    ASSERT_TRUE(p->awake(0));
    gate->gate[0] = 0.0f;
    p->midi_out[0].push(MidiEvent{0x90, 60, 100, 0, 0});

    g_is_audio_running.store(true);  // a renderer is active: the reset waits
    engine_panic();
    EXPECT_EQ(p->panics, 0);
    h.render(64);
    g_is_audio_running.store(false);
    EXPECT_EQ(p->panics, 1);
    EXPECT_EQ(gate->midi_out[0].count, 0);
    EXPECT_FALSE(p->awake(0)) << "every voice starts asleep after a panic";
    EXPECT_FLOAT_EQ(g_time_asleep_ms[2][0], 64 / 48.0f);
    // Without a renderer the reset runs at once.
    engine_panic();
    EXPECT_EQ(p->panics, 2);
    EXPECT_FLOAT_EQ(p->in(0, 0)[0], 0.0f);
    EXPECT_FLOAT_EQ(g_time_asleep_ms[2][0], 0.0f);
}

TEST(Scheduler, ResizedModulesAreNeverWrittenBeyondTheirRows) {
    // Under the sanitizers an out-of-range row write fails this test.
    RenderHarness h;
    h.add_module(1, new ConstModule(1.0f));
    h.add(2, 5, 1, 1);  // Square Osc: gate on inlet 4, only one row kept
    h.add(3, 3, 2, 0);
    h.wire(1, 0, 2, 4);
    h.wire(1, 0, 2, 2);
    h.wire(2, 0, 3, 0);
    h.wire(2, 3, 3, 1);   // an outlet row the module does not have
    h.wire(1, 0, 3, 7);   // an inlet row the output does not have
    h.publish({1, 2, 3});
    for (int i = 0; i < 4; ++i) h.render(128);
    Module* osc = h.module(2);
    ASSERT_NE(osc, nullptr);
    EXPECT_EQ(osc->num_inputs, 1u);
    EXPECT_FALSE(osc->in_signal(4, 0));
}

TEST(Scheduler, NodesAboveTheBookkeepingRangeRunOnlyWhenAnchored) {
    RenderHarness h;
    auto* plain = new ProbeModule();
    auto* anchored = new ProbeModule();
    anchored->is_anchor = true;
    h.add_module(9000, plain);
    h.add_module(9001, anchored);
    h.publish({9000, 9001});
    for (int i = 0; i < 4; ++i) h.render(64);
    EXPECT_EQ(plain->process_calls, 0);
    EXPECT_EQ(anchored->process_calls, 4);
}

TEST(Scheduler, WireLevelsHoldThePeakOfSourceAndDestination) {
    RenderHarness h;
    std::vector<float> levels(8192, 0.0f);
    engine_set_wire_levels_ptr(levels.data());
    h.add_module(1, new ConstModule(0.25f));
    h.add_module(2, new PassModule(false));
    h.wire(1, 0, 2, 0);
    h.publish({1, 2});
    for (int i = 0; i < 3; ++i) h.render(64);
    EXPECT_FLOAT_EQ(levels[1], 0.25f);
    EXPECT_FLOAT_EQ(levels[2], 0.25f);
    levels[1] = 0.9f;  // the render only raises
    h.render(64);
    EXPECT_FLOAT_EQ(levels[1], 0.9f);
    engine_set_wire_levels_ptr(nullptr);
}

TEST(Scheduler, TransportAdvancesByTempoAndCpuLoadIsMeasured) {
    RenderHarness h;
    h.add(1, 0);
    h.publish({1});
    engine_set_bpm(120.0f);
    engine_transport_play(1);
    for (int i = 0; i < 100; ++i) h.render(480);
    EXPECT_NEAR(engine_get_transport_beat(), 100 * 480 * 2.0 / 48000.0, 1e-9);
    EXPECT_GT(engine_get_cpu_load(), 0.0f);
    engine_transport_rewind();
    EXPECT_EQ(engine_get_transport_beat(), 0.0);
    engine_transport_play(0);
    h.render(480);
    EXPECT_EQ(engine_get_transport_beat(), 0.0);
}

}  // namespace
