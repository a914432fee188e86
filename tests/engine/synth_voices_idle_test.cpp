// Synth voice modules between notes: a knob moved while no note plays is at
// its value when the next note starts, and Vedari Rez has its tables before
// its first note.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "modules/midi/midi_parse.h"
#include "modules/synths/velvet_pad.h"
#include "render_harness.h"

using tovra::MidiParseCore;
using tovra::test::RenderHarness;

namespace {

constexpr int kKeys = 1, kParse = 2, kSynth = 3, kOut = 4;
constexpr int kFrames = 512;
constexpr int kVedariRez = 337;

// Shows the table set the pad plays (set by the render thread, which the
// test runs on).
class PadProbe : public tovra::VelvetPad {
public:
    bool playing_tables() const { return current_ != nullptr; }
};

void build_voice(RenderHarness& h, int type) {
    h.add(kKeys, 14);
    h.add(kParse, 319);
    if (type == kVedariRez) h.add_module(kSynth, new PadProbe());
    else h.add(kSynth, type);
    h.add(kOut, 3);
    h.wire(kKeys, 0, kParse, 0);
    h.wire(kParse, MidiParseCore::kVOct, kSynth, 0);
    h.wire(kParse, MidiParseCore::kGate, kSynth, 1);
    h.wire(kParse, MidiParseCore::kVelocity, kSynth, 2);
    h.wire(kSynth, 0, kOut, 0);
    h.wire(kSynth, 0, kOut, 1);
    h.publish();
}

void idle(RenderHarness& h, float seconds) {
    const int n = static_cast<int>(seconds * h.sample_rate() / kFrames);
    for (int b = 0; b < n; ++b) h.render(kFrames);
}

// Renders idle blocks until the pad has rendered a table set: the renderer
// runs on its own thread, so this waits in real time (generously).
bool wait_for_pad_tables(RenderHarness& h) {
    auto* pad = static_cast<PadProbe*>(h.module(kSynth));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pad->playing_tables()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        h.render(kFrames);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

float first_block_peak(RenderHarness& h, uint8_t note) {
    engine_send_raw_midi(kKeys, 0x90, note, 100);
    const std::vector<float>& out = h.render(kFrames);
    float p = 0.0f;
    for (float v : out) p = std::max(p, std::fabs(v));
    engine_send_raw_midi(kKeys, 0x80, note, 0);
    return p;
}

// Power turned off half a second before a note: the note's first block is
// silent (a smoother that stood still between notes would glide down from
// full power through it). Turned on again, the next note sounds at once.
TEST(SynthVoicesIdle, KnobMovedWhileSilentIsExactAtTheNextNote) {
    for (int type : {336, kVedariRez, 351, 364, 380}) {
        SCOPED_TRACE(type);
        RenderHarness h;
        engine_set_max_polyphony(4);
        build_voice(h, type);
        idle(h, 0.1f);
        if (type == kVedariRez) ASSERT_TRUE(wait_for_pad_tables(h));
        h.param(kSynth, 0, 0.0f);
        idle(h, 0.5f);
        EXPECT_EQ(first_block_peak(h, 60), 0.0f) << "Power 0 reached before the note";
        idle(h, 1.0f);
        h.param(kSynth, 0, 1.0f);
        idle(h, 0.5f);
        EXPECT_GT(first_block_peak(h, 62), 1e-4f) << "Power 1 reached before the note";
    }
}

// Vedari Rez renders its first tables from its first blocks, without a
// note: its first note sounds in its first block.
TEST(SynthVoicesIdle, VedariRezFirstNoteSoundsInItsFirstBlock) {
    RenderHarness h;
    build_voice(h, kVedariRez);
    ASSERT_TRUE(wait_for_pad_tables(h)) << "tables rendered while no note plays";
    EXPECT_GT(first_block_peak(h, 60), 1e-4f);
}

}  // namespace
