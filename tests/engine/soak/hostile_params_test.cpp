// Every factory type on its own, each of its first 32 parameters set in turn
// to NaN, infinities, huge values and selector values beyond its options, the
// node rendered after each through the real block render with a gate on its
// first inlets. No block may take a page fault on the render thread (a
// parameter must not send a module into memory nobody wrote before, nor a
// first block into zero-filled storage), the device output stays finite, and
// under AddressSanitizer, which runs this program too, any access outside a
// buffer fails the run. The soak found such faults in the looms (voice rows
// above the polyphony) and the multimode envelopes (scratch rows of envelope
// shapes first selected), this test in the multimode VCAs (their shared
// rows); it keeps every type to it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine_globals.h"
#include "heap_watch.h"
#include "node_factory.h"
#include "program_pages.h"
#include "reaper.h"
#include "render_harness.h"
#include "test_modules.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr int kFrames = 128;
constexpr float kRate = 48000.0f;
constexpr int kGate = 10, kNode = 11, kOutput = 12;
constexpr int kOutputType = 3;
// The parameter indices set: all of most modules, the first of the largest.
constexpr int kIndices = 32;
// Selects a sample on the sample players (a file load): left out.
constexpr int kSampleIndex = 15;
// The gate reaches the first inlets, where the envelopes (0), the looms (1)
// and the stereo VCAs (2) take it.
constexpr int kGateInlets = 3;

const float kValues[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 5.0e5f, -5.0e5f, 4.0f, 12.0f, 1.5f};

// AddressSanitizer's shadow memory takes faults of its own: counted in the
// plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCountFaults = false;
#else
constexpr bool kCountFaults = true;
#endif

// Faults over `blocks` blocks; clears `finite` when a device sample is not.
long render_faults(int blocks, bool& finite) {
    std::vector<float> out(2 * kFrames);
    long faults = 0;
    for (int b = 0; b < blocks; ++b) {
        const long before = thread_minor_faults();
        process_audio(out.data(), 2, kFrames, kRate);
        if (kCountFaults) faults += thread_minor_faults() - before;
        for (float x : out)
            if (!std::isfinite(x)) finite = false;
    }
    return faults;
}

// The node of `type` between a held gate and the output, made polyphonic or
// monophonic (a monophonic node then has voice 0 of its outputs written only,
// the other voices' rows only read, unless its class writes every voice).
void build(RenderHarness& h, int type, bool poly = true) {
    auto* gate = new GateSourceModule();
    for (float& g : gate->gate) g = 1.0f;
    h.add_module(kGate, gate);
    h.add(kOutput, kOutputType, 2, 0);
    h.add(kNode, type);
    h.poly(kNode, poly);
    for (int inlet = 0; inlet < kGateInlets; ++inlet) h.wire(kGate, 0, kNode, inlet);
    h.wire(kNode, 0, kOutput, 0);
    h.publish();
}

void tear_down(RenderHarness& h, bool& finite) {
    h.remove(kNode);
    h.remove(kGate);
    h.remove(kOutput);
    h.publish();
    render_faults(1, finite);
    reaper_wait_idle();
}

TEST(HostileParameters, KeepEveryTypeOnPagesWrittenBeforehand) {
    RenderHarness h(kRate);
    engine_set_max_polyphony(4);
    g_is_audio_running.store(true);  // resets are carried out by the render
    // The program's read-only pages and the stack, then the render's own
    // first runs (adoption, its tables, removal) with an output in the node's
    // place: what is left to fault is the module's.
    bool finite = true;
    map_read_only_program_pages();
    prefault_stack();
    for (int round = 0; round < 2; ++round) {
        build(h, kOutputType);
        render_faults(4, finite);
        tear_down(h, finite);
    }

    for (int type : factory_types()) {
        const FactoryEntry* e = factory_entry(type);
        SCOPED_TRACE(std::string(e && e->class_name ? e->class_name : "?") + " (type " + std::to_string(type) + ")");
        for (const bool poly : {true, false}) {
            SCOPED_TRACE(poly ? "polyphonic" : "monophonic");
            build(h, type, poly);

            // The first block adopts the node and runs it at its defaults.
            EXPECT_EQ(render_faults(4, finite), 0) << "at the defaults";
            for (int index = 0; index < kIndices; ++index) {
                if (index == kSampleIndex) continue;
                for (float v : kValues) {
                    h.param(kNode, index, v);
                    EXPECT_EQ(render_faults(3, finite), 0) << "parameter " << index << " = " << v;
                }
            }
            engine_panic();
            EXPECT_EQ(render_faults(3, finite), 0) << "after a panic";
            EXPECT_TRUE(finite) << "device output";
            finite = true;
            tear_down(h, finite);
        }
    }
    g_is_audio_running.store(false);
}

}  // namespace
