// One compiled MIDI script in its running form: the Lua state, the four
// callbacks, the event pool, the scheduler, the staging area of the block's
// outgoing MIDI and the block snapshot the script API reads. Everything the
// render thread touches is sized at construction.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dsp_midiscript/lua_arena.h"
#include "dsp_midiscript/lua_binding.h"
#include "module.h"

namespace tovra {

class MidiScriptNode;

constexpr int kEventPoolSize = 512;
constexpr int kSchedulerSlots = 4096;
constexpr int kStagedMax = 256;
// Each context's Lua heap: reserved and touched at compile.
constexpr size_t kLuaArenaBytes = size_t{8} << 20;

struct Scheduled {
    uint8_t time_base = 0;  // 0 samples, 1 beats
    int64_t due_sample = 0;
    double due_beat = 0.0;
    LuaRef callback;
    bool is_note = false;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint32_t handle = 0;
    bool cancelled = false;
};

struct MidiEventUd {
    uint8_t kind = 7;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    int32_t frame = 0;
    double beat = 0.0;
    bool in_use = false;
};

// Kind of a status byte: 0 note-on, 1 note-off, 2 cc, 3 pitch bend,
// 4 channel pressure, 5 poly pressure, 6 program change, 7 anything else.
uint8_t midi_kind_of(uint8_t status);

class LuaContext {
public:
    LuaContext();
    ~LuaContext();
    LuaContext(const LuaContext&) = delete;
    LuaContext& operator=(const LuaContext&) = delete;

    lua_State* L() const { return lua.get(); }

    // Returns one slot to the free list and releases its callback.
    void sched_free(Scheduled* s);
    // A free slot with its handle set and cancelled cleared, or null when
    // all are taken. The caller fills it and calls sched_push.
    Scheduled* alloc_slot(uint8_t time_base);
    void sched_push(Scheduled* s);
    Scheduled* sample_pop();
    Scheduled* beat_pop();
    void rebuild_sample_heap();
    void rebuild_beat_heap();
    bool cancel(uint32_t handle);
    void cancel_all();
    // Appends one outgoing message; dropped when 256 are staged.
    void stage_event(uint8_t status, uint8_t data1, uint8_t data2, int32_t frame);
    // Frees every pending item and empties both heaps.
    void clear_schedule();

    LuaArena arena;
    LuaState lua;
    LuaContext* graveyard_next = nullptr;
    uint64_t retired_epoch = 0;
    LuaRef on_init_fn;
    LuaRef on_midi_fn;
    LuaRef on_block_fn;
    LuaRef on_transport_fn;
    MidiEventUd event_pool[kEventPoolSize];
    std::vector<uint32_t> event_free;
    Scheduled slots[kSchedulerSlots];
    std::vector<uint32_t> slot_free;
    std::vector<Scheduled*> sample_heap;
    std::vector<Scheduled*> beat_heap;
    MidiEvent staged[kStagedMax];
    int32_t staged_count = 0;
    uint32_t next_handle = 1;
    double bpm = 120.0;
    bool playing = false;
    double beat = 0.0;
    double sample_rate = 44100.0;
    double samples_per_beat = 22050.0;
    int64_t now_samples = 0;
    const float* macro_values = nullptr;
    MidiScriptNode* owner = nullptr;
    uint32_t dropped_notes = 0;
    std::vector<std::pair<std::string, int32_t>> macro_names;
    int32_t block_frames = 0;
    // Set while the compiling thread runs the script (its log lines go to
    // the owner's compile-thread ring).
    bool on_compile_thread = false;
    // Blocks in a row in which the script ran out of its time or its
    // scheduling pass limit; at three the script is stopped for good (a
    // compile brings a new context). Render thread only.
    // One bit per recent block, the newest lowest: it ran over the budget,
    // was cut at the pass limit, or had a call fail.
    uint32_t overrun_history = 0;
    bool stopped = false;
};

}  // namespace tovra
