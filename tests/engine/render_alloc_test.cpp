// The render thread must not allocate: every heap call made while
// process_audio runs is counted (heap_watch), adoption of a republished graph included.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine_globals.h"
#include "heap_watch.h"
#include "node_factory.h"
#include "reaper.h"
#include "render_harness.h"
#include "test_modules.h"

using namespace tovra;
using namespace tovra::test;

namespace {

long render_counted(RenderHarness& h, int blocks, int frames) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    take_heap_calls();
    long calls = 0;
    for (int b = 0; b < blocks; ++b) {
        set_heap_counting(true);
        process_audio(out.data(), 2, frames, 48000.0f);
        set_heap_counting(false);
        calls += take_heap_calls();
        reaper_wait_idle();  // the background thread frees outside the counted span
    }
    return calls;
}

TEST(RenderAllocations, NoHeapCallsWhileRendering) {
    RenderHarness h;
    auto* gate = new GateSourceModule();
    h.add_module(10, gate);
    for (int i = 0; i < 20; ++i) {
        h.add(i + 1, i % 5 == 2 ? 5 : 0, 5, 1);
        h.wire(10, 0, i + 1, 0);
        h.wire(i + 1, 0, 100, i % 2);
    }
    h.add_module(30, new TailModule(true));
    h.wire(10, 0, 30, 0);
    h.wire(30, 0, 100, 0);
    h.add(100, 3, 2, 0);
    h.publish();
    render_counted(h, 2, 256);  // first adoption sizes the render's tables

    gate->gate[0] = 1.0f;
    EXPECT_EQ(render_counted(h, 50, 256), 0);
    gate->gate[0] = 0.0f;
    EXPECT_EQ(render_counted(h, 50, 256), 0);

    // Republishing, a parameter, a removal and a panic request.
    engine_set_param(3, 0, 4.0f);
    h.publish();
    EXPECT_EQ(render_counted(h, 3, 256), 0);
    g_is_audio_running.store(true);
    engine_panic();
    EXPECT_EQ(render_counted(h, 3, 256), 0);
    g_is_audio_running.store(false);
    h.remove(5);
    h.publish();
    EXPECT_EQ(render_counted(h, 3, 256), 0);
    engine_announce_wire_removal(1, 0, 100, 0, 0);
    EXPECT_EQ(render_counted(h, 3, 256), 0);
}

// Every type the factory creates, one test each: a module fed finite,
// NaN and infinite signals on all sixteen inlets (and then non-finite
// parameter values) must not touch the heap on the render thread and must
// keep every outlet finite. New families are covered by being in the table.

// Writes one value to all its outlets and voices; the value changes by block.
class Feeder : public Module {
public:
    Feeder() {
        type_id = 9100;
        is_anchor = true;
    }
    void process(int frames, float) override {
        if (!out_buffers) return;
        for (uint32_t p = 0; p < num_outputs; ++p)
            for (int v = 0; v < kMaxVoices; ++v) {
                float* o = out(static_cast<int>(p), v);
                for (int i = 0; i < frames; ++i) o[i] = finite ? 0.6f * std::sin(0.05f * (i + phase)) : value;
            }
        phase += frames;
    }
    bool finite = true;
    float value = 0.0f;
    int phase = 0;
};

struct Stage {
    const char* name;
    bool finite;
    float value;
};

constexpr float kInf = std::numeric_limits<float>::infinity();
const Stage kStages[] = {
    {"finite", true, 0.0f},      {"NaN", false, std::numeric_limits<float>::quiet_NaN()},
    {"+inf", false, kInf},       {"-inf", false, -kInf},
    {"huge", false, 3.0e38f},    {"finite again", true, 0.0f},
};

// The first outlet row and voice holding a non-finite sample, as text; empty when all are finite.
std::string first_non_finite(Module* m, int frames) {
    if (!m->out_buffers) return {};
    for (uint32_t p = 0; p < m->num_outputs; ++p)
        for (int v = 0; v < m->voice_count(); ++v)
            for (int i = 0; i < frames; ++i) {
                const float x = m->out(static_cast<int>(p), v)[i];
                if (!std::isfinite(x))
                    return "outlet " + std::to_string(p) + " voice " + std::to_string(v) + " frame " +
                           std::to_string(i) + " = " + std::to_string(x);
            }
    return {};
}

// Routing and gain modules hand their signal on as it is: a NaN at an audio
// or control inlet appears at the outlet in the same block (the device mix
// zeroes it), by design. They must still never latch: once the inputs are
// finite again, so are their outputs. Every other type keeps its outlets
// finite throughout.
bool passes_signal_on(int type) {
    static const int kPassThrough[] = {
        9,    // VCA
        18,   // Switch On
        19,   // NxN Switch
        54,   // Add xN
        70,   // Crossfader
        71,   // Panner
        191,  // Multimode VCA
        193,  // Multimode VCA (modulated)
        298,  // Capsule In
        299,  // Capsule Out
        300,  // Radio
        342,  // Quad Fade
        500,  // Mix xN
        501,  // Mix Static xN
        537,  // Math and Logic (values pass as they are, NaN follows its comparisons)
    };
    for (int t : kPassThrough)
        if (t == type) return true;
    return false;
}

class EveryFactoryType : public ::testing::TestWithParam<int> {};

TEST_P(EveryFactoryType, NoHeapCallsAndFiniteOutputsUnderNonFiniteInputs) {
    const int type = GetParam();
    constexpr int kFrames = 256;
    RenderHarness h;
    auto* feeder = new Feeder();
    h.add_module(1, feeder);
    h.add(2, type);
    ASSERT_NE(h.module(2), nullptr);
    for (int p = 0; p < kMaxPorts; ++p) h.wire(1, p, 2, p);
    h.wire(2, 0, 3, 0);
    h.wire(2, 1, 3, 1);
    h.add(3, 3, 2, 0);  // Audio Output
    h.publish({1, 2, 3});
    render_counted(h, 2, kFrames);  // the first adoption sizes the render's tables
    Module* m = h.module(2);
    const bool pass_through = passes_signal_on(type);

    // Huge finite inputs (3e38) may overflow any module's arithmetic (a
    // product of two full-scale signals, a filter's gain) while they last; no
    // module may latch it.
    bool previous_tolerated = false;
    for (const Stage& st : kStages) {
        feeder->finite = st.finite;
        feeder->value = st.value;
        const bool huge = std::isfinite(st.value) && std::fabs(st.value) > 1e30f;
        const bool stage_tolerated = huge || (pass_through && !st.finite);
        for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(render_counted(h, 1, kFrames), 0) << "inputs " << st.name << ", block " << b;
            // A tolerated stage may carry its last block one block on.
            const bool tolerated = stage_tolerated || (b == 0 && previous_tolerated);
            const std::string bad = first_non_finite(m, kFrames);
            if (!tolerated) ASSERT_TRUE(bad.empty()) << "inputs " << st.name << ", block " << b << ": " << bad;
        }
        previous_tolerated = stage_tolerated;
    }

    // Non-finite parameter values are refused: the module stays finite. Index
    // 15 selects a sample on the sample players and is left out.
    const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf};
    for (float bad : bad_values) {
        for (int idx = 0; idx < 48; ++idx)
            if (idx != 15) engine_set_param(2, idx, bad);
        for (int b = 0; b < 3; ++b) {
            EXPECT_EQ(render_counted(h, 1, kFrames), 0) << "parameters " << bad << ", block " << b;
            const std::string bad_out = first_non_finite(m, kFrames);
            ASSERT_TRUE(bad_out.empty()) << "parameters " << bad << ", block " << b << ": " << bad_out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Factory, EveryFactoryType, ::testing::ValuesIn(factory_types()),
                         [](const ::testing::TestParamInfo<int>& info) {
                             const FactoryEntry* e = factory_entry(info.param);
                             return std::string(e && e->class_name ? e->class_name : "Type") + "_" +
                                    std::to_string(info.param);
                         });

// Memory running out inside a graph call: the call logs, returns normally
// (no exception reaches the caller) and leaves the graph as it was.
int g_failure_lines = 0;
void count_failure(const char* text, int level) {
    if (level == 3 && std::strstr(text, "failed: out of memory")) ++g_failure_lines;
}

struct GraphShape {
    size_t rack, cables, order, flushes, injections, resizes;
    Module* node1;
    bool operator==(const GraphShape& o) const {
        return rack == o.rack && cables == o.cables && order == o.order && flushes == o.flushes &&
               injections == o.injections && resizes == o.resizes && node1 == o.node1;
    }
};

GraphShape shape() {
    SpinGuard g(g_audio_mutex);
    return GraphShape{rack.size(), cables.size(), exec_order.size(), g_pending_module_flush.size(),
                      g_pending_event_inject.size(), g_pending_port_resize.size(), find_node(1)};
}

TEST(GraphCallsOutOfMemory, FailCleanlyAndLeaveTheGraphUnchanged) {
    RenderHarness h;
    h.add(1, 0, 4, 1);  // Sine Osc
    h.add(2, 3, 2, 0);  // Audio Output
    h.wire(1, 0, 2, 0);
    h.publish({1, 2});
    h.render(64);
    engine_set_logger(&count_failure);
    const int order[] = {2, 1, 2, 1, 2};
    // Lists that still have room take an entry without allocating: fill them first.
    const auto fill_cables = [] {
        while (true) {
            {
                SpinGuard g(g_audio_mutex);
                if (cables.size() == cables.capacity()) return;
            }
            engine_add_wire(1, 0, 2, 1, 0);
        }
    };
    const auto fill_injections = [] {
        while (true) {
            {
                SpinGuard g(g_audio_mutex);
                if (g_pending_event_inject.size() == g_pending_event_inject.capacity()) return;
            }
            engine_announce_wire_removal(1, 0, 2, 0, 0);
        }
    };
    const auto nothing = [] {};
    const struct {
        const char* name;
        std::function<void()> prepare, call;
    } calls[] = {
        {"add a node", nothing, [] { engine_add_node(7, 1); }},
        {"change a node's type", nothing, [] { engine_add_node(1, 4); }},
        {"remove a node", nothing, [] { engine_remove_node(1); }},
        {"add a wire", fill_cables, [] { engine_add_wire(1, 0, 2, 1, 0); }},
        {"set the order", nothing, [&order] { engine_set_exec_order(order, 5); }},
        {"announce a wire removal", fill_injections, [] { engine_announce_wire_removal(1, 0, 2, 0, 0); }},
        {"resize ports", nothing, [] { engine_set_node_ports(1, 8, 2); }},
        {"clear the graph", nothing, [] { engine_clear_all_nodes(); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const GraphShape before = shape();
        g_failure_lines = 0;
        set_heap_refusing(true);
        c.call();  // an exception here fails the test
        set_heap_refusing(false);
        EXPECT_EQ(g_failure_lines, 1);
        EXPECT_TRUE(shape() == before);
    }
    set_heap_refusing(true);
    const int loaded = engine_load_sample(1, "/nowhere/at/all.wav");
    set_heap_refusing(false);
    EXPECT_EQ(loaded, 0);
    engine_set_logger(nullptr);
    // The graph still renders, and the same calls work with memory back.
    h.publish({1, 2});
    float peak = 0.0f;
    for (int b = 0; b < 4; ++b)
        for (float x : h.render(256)) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.05f);
    engine_add_node(7, 1);
    EXPECT_NE(h.module(7), nullptr);
}

// A compiled DSP Script (memory, loops, the functions, a macro) renders and
// carries out its reset, init run included, without a heap call.
TEST(RenderAllocations, DspScriptRenderAndResetAllocateNothing) {
    RenderHarness h;
    h.add(1, 360, 8, 8);
    engine_set_node_flags(1, 1, 0, 0);
    h.publish();
    h.render(64);
    char err[256] = "";
    ASSERT_EQ(engine_compile_script(1, "a:0.5,buf[4096]:0,w:0", "cut:0", "a := a * 2; var t := 1; buf[1] := t",
                                    "var k := 0; for (var i := 0; i < 4; i += 1) { k += buf[w + i] }; "
                                    "buf[w] := in1 + rand() + noise() + rand_range(1, 2); w := wrap(w + 1, buf[]); "
                                    "out1 := clip(lerp(k, cut, 0.5)) + changed(in2); out2 := buf[w - 1 / a]",
                                    err, sizeof err),
              1)
        << err;
    engine_set_param(1, 0, 0.7f);
    EXPECT_EQ(render_counted(h, 8, 256), 0);
    engine_panic();
    EXPECT_EQ(render_counted(h, 4, 256), 0);
}

}  // namespace
