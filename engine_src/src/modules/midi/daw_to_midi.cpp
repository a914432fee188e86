/*
 * Moves host MIDI events from the shared-memory ring into the module's output queue each block,
 * bringing data bytes and frames into range on the way.
 */
#include "modules/midi/daw_to_midi.h"

#include <algorithm>

#include "bridge/shm_memory.h"
#include "bridge/shm_ring.h"
#include "node_factory.h"
#include "engine_globals.h"

namespace tovra {

PluginDawToMidi::PluginDawToMidi() {
    type_id = 390;
    is_poly = false;
    is_anchor = true;
}

void PluginDawToMidi::process(int frames, float) {
    MidiQueue& q = midi_out[0];
    q.count = 0;
    bridge::TovraPipelineMemory* p = bridge::g_ipc_pipeline.load(std::memory_order_acquire);
    if (!p) return;
    // An empty block gives 0, which keeps the clamp range below valid.
    const int last = std::max(frames - 1, 0);
    bridge::ShmMidiEvent e{};
    // The count is tested before the pop, so an event over the limit is not taken from the ring
    // and lost.
    while (q.count < kEventsPerBlock && bridge::ring_pop(p->midi_ring, e)) {
        MidiEvent m;
        m.status = e.status;
        m.data1 = std::min<uint8_t>(e.data1, 127);
        m.data2 = std::min<uint8_t>(e.data2, 127);
        m.frame = std::clamp<int32_t>(e.frame, 0, last);
        q.push(m);
    }
}

void PluginDawToMidi::panic() {
    if (!g_panic_drain_shm_midi) return;
    if (bridge::TovraPipelineMemory* p = bridge::g_ipc_pipeline.load(std::memory_order_acquire))
        bridge::ring_drain(p->midi_ring);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(PluginDawToMidi) { return new PluginDawToMidi(); }
