// The DAW-mode halves of Audio Output and the DAW to MIDI module, on a
// pipeline in the test's own memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "bridge/shm_memory.h"
#include "bridge/shm_ring.h"
#include "engine_globals.h"
#include "modules/io/audio_io.h"
#include "modules/midi/daw_to_midi.h"
#include "render/node_access.h"
#include "render/process_audio.h"

using namespace tovra;
using namespace tovra::bridge;

namespace {

// Installs a private pipeline as the mapped one and DAW mode for one test.
class DawModules : public ::testing::Test {
protected:
    // Runs before each test. The exchanges swap in the test's values and keep the old ones in a
    // single step, and the zeroed memory makes every ring start empty.
    void SetUp() override {
        mem_ = ::operator new(sizeof(TovraPipelineMemory), std::align_val_t(64));
        std::memset(mem_, 0, sizeof(TovraPipelineMemory));
        pipe_ = static_cast<TovraPipelineMemory*>(mem_);
        saved_ = g_ipc_pipeline.exchange(pipe_);
        saved_daw_ = g_daw_mode.exchange(true);
        saved_poly_ = current_polyphony.load();
        saved_pan_ = master_pan.load();
        saved_volume_ = master_volume.load();
        out_.allocate_ports(16, 16);
    }
    // The global pointer goes back to its old value before the memory is released, so it never
    // refers to freed storage.
    void TearDown() override {
        g_ipc_pipeline.store(saved_);
        g_daw_mode.store(saved_daw_);
        current_polyphony.store(saved_poly_);
        master_pan.store(saved_pan_);
        master_volume.store(saved_volume_);
        ::operator delete(mem_, std::align_val_t(64));
    }

    // Voice v of the output's inlets carries l and r for the block.
    void feed(int v, float l, float r, int frames = 256) {
        for (int i = 0; i < frames; ++i) {
            out_.in(0, v)[i] = l;
            out_.in(1, v)[i] = r;
        }
        // No upstream node runs here to mark the inlets, so the flags are set by hand; without
        // them the output would leave the voice out of its mix.
        in_signal_of(out_)[0][v] = true;
        in_signal_of(out_)[1][v] = true;
    }
    // Empties the ring and shrinks the vector to the count popped, so its size tells how many
    // frames a block wrote and the next block starts with an empty ring.
    std::vector<float> take(AudioRing& r) {
        std::vector<float> v(4096);
        v.resize(static_cast<size_t>(ring_pop_many(r, v.data(), 4096)));
        return v;
    }

    void* mem_ = nullptr;
    TovraPipelineMemory* pipe_ = nullptr;
    TovraPipelineMemory* saved_ = nullptr;
    bool saved_daw_ = false;
    int saved_poly_ = 8;
    float saved_pan_ = 0.5f, saved_volume_ = 0.8f;
    AudioOutput out_;
};

TEST_F(DawModules, OutputMixesActiveVoicesWithPanAndVolume) {
    // Voices are summed, clamped to the range -1 to 1, then scaled by pan and volume. In the first
    // case the left sum 0.75 + 0.75 = 1.5 becomes 1, then 1 * 0.7071 * 0.8 = 0.566; clamping last
    // would give 0.849. Hard right expects the float cosine of half pi on the left, which is tiny
    // but not exactly zero.
    struct Case {
        const char* name;
        float pan, volume;
        float l0, l1;  // left of voices 0 and 1
        float expect_l, expect_r;
    } cases[] = {
        {"sum clamps to 1 at centre", 0.5f, 0.8f, 0.75f, 0.75f, 1.0f * 0.70710677f * 0.8f,
         0.5f * 0.70710677f * 0.8f},
        {"pan hard left", 0.0f, 1.0f, 0.25f, 0.25f, 0.5f, 0.0f},
        {"pan hard right", 1.0f, 1.0f, 0.25f, 0.25f, 0.5f * std::cos(3.1415927f * 0.5f), 0.5f},
        {"negative sum clamps to -1", 0.5f, 1.0f, -2.0f, 0.0f, -0.70710677f, 0.70710677f * 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        master_pan.store(c.pan);
        master_volume.store(c.volume);
        current_polyphony.store(2);
        feed(0, c.l0, 0.25f);
        feed(1, c.l1, 0.25f);
        out_.process(256, 48000.0f);
        const std::vector<float> l = take(pipe_->audio_out_l), r = take(pipe_->audio_out_r);
        ASSERT_EQ(l.size(), 256u);
        ASSERT_EQ(r.size(), 256u);
        EXPECT_FLOAT_EQ(l[0], c.expect_l);
        // The first and last frames must agree although pan and volume changed since the previous
        // case, so the new gains have to apply to the whole block without a ramp.
        EXPECT_FLOAT_EQ(l[255], c.expect_l);
        EXPECT_FLOAT_EQ(r[17], c.expect_r);
    }
}

TEST_F(DawModules, OutputLeavesOutVoicesWithoutSignalAndAboveThePolyphony) {
    current_polyphony.store(2);
    master_volume.store(1.0f);
    master_pan.store(0.0f);
    // At hard left and full volume the left gain is 1, so the output equals the sum of the voices
    // mixed. Voice 0 alone gives 0.25; voice 1 would raise it to 0.5, and voice 2 would add
    // another 0.5.
    feed(0, 0.25f, 0.0f);
    feed(1, 0.25f, 0.0f);
    in_signal_of(out_)[0][1] = in_signal_of(out_)[1][1] = false;  // peak stayed below the presence threshold
    feed(2, 0.5f, 0.0f);                                  // voice beyond the polyphony
    out_.process(64, 48000.0f);
    const std::vector<float> l = take(pipe_->audio_out_l);
    ASSERT_EQ(l.size(), 64u);
    EXPECT_FLOAT_EQ(l[10], 0.25f);
}

TEST_F(DawModules, OutputWritesZerosWithoutActiveVoicesAndSilencesNonFiniteFrames) {
    current_polyphony.store(4);
    // Nothing has been fed, yet a full block of zeros must reach both rings, so the reader still
    // gets its frames.
    out_.process(128, 48000.0f);
    std::vector<float> l = take(pipe_->audio_out_l);
    ASSERT_EQ(l.size(), 128u);
    for (float v : l) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(take(pipe_->audio_out_r).size(), 128u);

    master_pan.store(0.0f);
    master_volume.store(1.0f);
    feed(0, 0.5f, 0.5f, 8);
    // Both bad values must come out as 0. Clamping alone would turn the infinity into 1, and the
    // good frame 4 between them shows that only the affected frames are silenced.
    out_.in(0, 0)[3] = std::numeric_limits<float>::quiet_NaN();
    out_.in(0, 0)[5] = std::numeric_limits<float>::infinity();
    out_.process(8, 48000.0f);
    l = take(pipe_->audio_out_l);
    ASSERT_EQ(l.size(), 8u);
    EXPECT_EQ(l[3], 0.0f);
    EXPECT_EQ(l[5], 0.0f);
    EXPECT_FLOAT_EQ(l[4], 0.5f);
}

TEST_F(DawModules, OutputWritesOnlyTheFreeSpaceOfAFullRing) {
    pipe_->audio_out_l.read.store(0);
    // Leaves 100 places on the left while the right ring stays empty. Each ring takes what it has
    // room for: the left counter goes from 3996 to 4096 and the right one accepts all 256 frames.
    pipe_->audio_out_l.write.store(4096 - 100);
    out_.process(256, 48000.0f);
    EXPECT_EQ(pipe_->audio_out_l.write.load(), 4096u);
    EXPECT_EQ(pipe_->audio_out_r.write.load(), 256u);
}

TEST_F(DawModules, OutputWritesNothingOutsideDawModeOrWithoutPipeline) {
    feed(0, 0.5f, 0.5f);
    g_daw_mode.store(false);
    out_.process(256, 48000.0f);
    EXPECT_EQ(pipe_->audio_out_l.write.load(), 0u);
    g_daw_mode.store(true);
    // DAW mode is on again here, so only the null pipeline pointer can stop the write, and
    // process() must check it before use.
    g_ipc_pipeline.store(nullptr);
    out_.process(256, 48000.0f);
    g_ipc_pipeline.store(pipe_);
    EXPECT_EQ(pipe_->audio_out_l.write.load(), 0u);
}

TEST_F(DawModules, DawToMidiCopiesClampedEventsAndLeavesTheRestInTheRing) {
    PluginDawToMidi m;
    EXPECT_EQ(m.type_id, 390);
    EXPECT_TRUE(m.is_anchor);
    EXPECT_FALSE(m.is_poly);
    // Data bytes are limited to 127 and frames to the 256-frame block: -5 becomes 0, while 256 and
    // 900 become 255. The status byte passes through unchanged, also for 0xF8.
    struct Case {
        ShmMidiEvent in;
        uint8_t d1, d2;
        int32_t frame;
    } cases[] = {
        {{0x90, 60, 100, 0, 10}, 60, 100, 10},
        {{0x90, 200, 255, 0, 0}, 127, 127, 0},
        {{0xB0, 1, 2, 0, -5}, 1, 2, 0},
        {{0x80, 60, 0, 0, 900}, 60, 0, 255},
        {{0x80, 60, 0, 0, 256}, 60, 0, 255},
        {{0xF8, 0, 0, 0, 255}, 0, 0, 255},
    };
    for (const Case& c : cases) ring_push(pipe_->midi_ring, c.in);
    // If process() appended instead of starting over, the count would be 11 rather than 6.
    m.midi_out[0].count = 5;  // last block's events are gone first
    m.process(256, 48000.0f);
    ASSERT_EQ(m.midi_out[0].count, static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const MidiEvent& e = m.midi_out[0].events[i];
        EXPECT_EQ(e.status, cases[i].in.status) << i;
        EXPECT_EQ(e.data1, cases[i].d1) << i;
        EXPECT_EQ(e.data2, cases[i].d2) << i;
        EXPECT_EQ(e.frame, cases[i].frame) << i;
    }
}

// The module's panic() consults a global flag: while it is false the ten queued host events
// survive the reset, and once it is true the ring is emptied.
TEST_F(DawModules, DawToMidiPanicDrainsOnlyOnAFullPanic) {
    PluginDawToMidi m;
    for (int i = 0; i < 10; ++i) ring_push(pipe_->midi_ring, ShmMidiEvent{0x90, 60, 1, 0, 0});
    g_panic_drain_shm_midi = false;  // a bridge-side reset
    m.panic();
    EXPECT_EQ(ring_queued(pipe_->midi_ring), 10u);
    g_panic_drain_shm_midi = true;
    m.panic();
    EXPECT_EQ(ring_queued(pipe_->midi_ring), 0u);
}

}  // namespace
