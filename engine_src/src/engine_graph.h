// The edited graph that the application thread changes under the graph lock,
// the pending queues the render thread empties, and the per-node sleep state.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "module.h"
#include "spinlock.h"

namespace tovra {

enum CableKind : int { kCableSignal = 0, kCableWavetable = 1, kCableSample = 2, kCableSpectrum = 3 };

struct Cable {
    int src = 0;
    int src_port = 0;
    int dst = 0;
    int dst_port = 0;
    int kind = 0;
};

struct PendingModuleFlush {
    Module* module = nullptr;
    int node_id = 0;
    std::vector<Cable> outgoing;  // the node's signal wires at removal time
    bool done = false;            // handled by an adoption; erased by the next graph call
};

struct PendingEventInjection {
    int node_id = 0;
    int port = 0;
    int count = 0;
    MidiEvent events[kMidiQueueSize];
};

struct PendingPortResize {
    int node_id = 0;
    Module* module = nullptr;
    int inputs = 0;
    int outputs = 0;
    // Blocks prepared on the application thread so the render thread only swaps
    // pointers; null when no new block is needed or the count is 0.
    float* new_in = nullptr;
    float* new_out = nullptr;
    bool prepared = false;
};

// A MIDI port opened by the engine and shared by the nodes routed to it.
// Deleting it closes the port (may block: never under the graph lock).
struct SharedMidiPort {
    int use_count = 0;
    virtual ~SharedMidiPort() = default;
};

extern ByteSpinLock g_audio_mutex;
extern std::atomic<bool> g_graph_dirty;
extern std::atomic<bool> g_graph_coherent;
extern std::atomic<bool> g_event_inject_dirty;
extern ByteSpinLock g_garbage_mutex;

// Allocator of the edited rack: the render thread erases entries at adoption,
// so single nodes go back to a free list instead of the heap. Every use is
// under the graph lock, which also guards the free list.
template <typename T>
struct RackNodeAllocator {
    using value_type = T;
    RackNodeAllocator() = default;
    template <typename U>
    RackNodeAllocator(const RackNodeAllocator<U>&) {}

    T* allocate(size_t n) {
        if (n == 1 && free_list()) {
            Free* f = free_list();
            free_list() = f->next;
            return reinterpret_cast<T*>(f);
        }
        return static_cast<T*>(::operator new(std::max(n * sizeof(T), sizeof(Free))));
    }
    void deallocate(T* p, size_t n) {
        if (n == 1) {
            Free* f = reinterpret_cast<Free*>(p);
            f->next = free_list();
            free_list() = f;
            return;
        }
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const RackNodeAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const RackNodeAllocator<U>&) const { return false; }

private:
    struct Free {
        Free* next;
    };
    static Free*& free_list() {
        static Free* head = nullptr;
        return head;
    }
};

using Rack = std::unordered_map<int, Module*, std::hash<int>, std::equal_to<int>,
                                RackNodeAllocator<std::pair<const int, Module*>>>;
extern Rack rack;
extern std::vector<Cable> cables;
extern std::vector<int> exec_order;
extern std::vector<PendingModuleFlush> g_pending_module_flush;
extern std::vector<PendingEventInjection> g_pending_event_inject;
extern std::vector<PendingPortResize> g_pending_port_resize;
extern std::vector<Module*> g_garbage_bin;

extern std::unordered_map<int, int> g_node_midi_routing;         // node id -> input port index
extern std::unordered_map<int, int> g_node_midi_output_routing;  // node id -> output port index
extern std::unordered_map<int, SharedMidiPort*> g_active_midi_ports;
extern std::unordered_map<int, SharedMidiPort*> g_active_midi_output_ports;

extern const std::unordered_set<int> g_shrinkable_types;

// Per-node sleep state, ids 0..8191 by voice.
extern bool g_node_active[kMaxNodeIds][kMaxVoices];
extern bool g_node_was_active[kMaxNodeIds][kMaxVoices];
extern float g_time_asleep_ms[kMaxNodeIds][kMaxVoices];
extern float g_selfring_age_ms[kMaxNodeIds][kMaxVoices];

// Clears the sleep state of one id (no-op outside 0..8191). Graph lock held.
void clear_sleep_state(int node_id);
// For a module just placed at node_id: clears its sleep state now when no
// renderer runs, else marks it for the render's next adoption (the render
// thread owns that state while it runs). Graph lock held.
void reset_sleep_state_for_new_node(int node_id);
// Render thread, adoption, graph lock held: clears the marked ids.
void carry_out_sleep_state_resets();
// Looks a node up in the edited graph. Graph lock held.
Module* find_node(int node_id);
// Drops routing of a node to its MIDI ports; ports that lose their last user
// are appended to `closed` for deletion after the lock is released.
void release_midi_routing(int node_id, std::vector<SharedMidiPort*>& closed);

}  // namespace tovra
