// The base of every engine module: port buffers, MIDI queues, the per-class
// behaviour flags the block render reads, and the per-voice sleep state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace tovra {

constexpr int kMaxPorts = 16;
constexpr int kMaxVoices = 16;
constexpr int kMaxFrames = 4096;
constexpr int kMidiQueueSize = 64;
// Per-node bookkeeping (sleep state, wire levels, walks) covers ids below this.
constexpr int kMaxNodeIds = 8192;

// One MIDI message inside a block. Also the record of the bridge MIDI ring.
struct MidiEvent {
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint8_t zero = 0;
    int32_t frame = 0;  // offset within the block, 0 = block start
};
static_assert(sizeof(MidiEvent) == 8, "MidiEvent is 8 bytes");

// The MIDI of one port for one block. Appending to a full queue drops the event.
struct MidiQueue {
    MidiEvent events[kMidiQueueSize];
    int32_t count = 0;

    bool push(const MidiEvent& e) {
        if (count >= kMidiQueueSize) return false;
        events[count++] = e;
        return true;
    }
    void clear() { count = 0; }
};

// Offset of port p, voice v inside a port buffer block.
inline constexpr size_t port_offset(int port, int voice) {
    return (static_cast<size_t>(port) * kMaxVoices + static_cast<size_t>(voice)) * kMaxFrames;
}

class Module {
public:
    Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Audio thread, end of block, only when reports_activity is set.
    virtual bool is_voice_internally_active(int voice) const;
    // Releases both port buffer blocks.
    virtual ~Module();

    // Every module is allocated with all of its pages written (zeroed before
    // the constructor runs), on the thread that creates it. Scratch rows and
    // state a constructor leaves unset would otherwise stay untouched pages
    // (a large object is mapped fresh by malloc) until the render thread
    // first writes them.
    static void* operator new(size_t size);
    static void* operator new(size_t size, std::align_val_t align);
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void* p) noexcept;
    static void operator delete(void* p, std::align_val_t align) noexcept;
    static void operator delete(void*, void*) noexcept {}
    // Audio thread: renders one block of frames (1..4096).
    virtual void process(int frames, float sample_rate) = 0;
    // Application thread, under the graph lock.
    virtual void set_param(int index, float value);
    virtual void set_param_string(int index, const char* text);
    // Application thread, outside the graph lock (sample loading).
    virtual void load_file(const char* path);
    // Audio thread, end of every block, for every voice below the polyphony.
    virtual void set_voice_active(int voice, bool active);
    // Audio thread: a sleeping voice wakes after ms_asleep milliseconds.
    virtual void on_wake(int voice, float ms_asleep);
    // Application thread under the graph lock (soft reset, re-add).
    virtual void panic();
    // Just before the module leaves the rendered graph; closing MIDI goes to midi_out.
    virtual void on_will_remove();

    // Buffer access for voice v of port p (no range checks). An input row the
    // render pointed at its one wire's source row (see input_rows_read_only)
    // is read there for the rest of the block.
    float* in(int port, int voice) {
        if (input_aliased(port, voice)) return const_cast<float*>(aliased_row(port, voice));
        return in_buffers + port_offset(port, voice);
    }
    float* out(int port, int voice) { return out_buffers + port_offset(port, voice); }
    const float* in(int port, int voice) const {
        if (input_aliased(port, voice)) return aliased_row(port, voice);
        return in_buffers + port_offset(port, voice);
    }

    // Number of voices a process() call renders: current_polyphony when poly, else 1.
    int voice_count() const;

    // (Re)allocates zero-filled port blocks of the given row counts; 0 leaves a
    // direction empty. Application thread: the rows in use are pre-touched
    // here unless pretouch is false (the caller then pre-touches them before
    // the render can see the module, see pretouch_declared_rows).
    void allocate_ports(int inputs, int outputs, bool pretouch = true);
    void release_ports();
    bool has_ports(uint32_t inputs, uint32_t outputs) const;
    // Render thread (adoption): the port counts change hands without a new
    // block; rows above the pre-touched ones are never handed out.
    void set_port_counts(int inputs, int outputs);

    // What the render has written since it last cleared: per input row and
    // voice the frames written, per voice the frames written to the outputs.
    void note_input_written(int port, int voice, int frames) {
        uint16_t& e = in_extent[port][voice];
        if (e < frames) e = static_cast<uint16_t>(frames);
        in_dirty_rows |= 1u << port;
    }
    void note_outputs_written(int voices, int frames) {
        for (int v = 0; v < voices; ++v)
            if (out_extent[v] < frames) out_extent[v] = static_cast<uint16_t>(frames);
        if (out_rows_written < num_outputs) out_rows_written = static_cast<uint8_t>(num_outputs);
    }
    // The same, with the frames written per voice given for all sixteen (0
    // for a voice not written).
    void note_outputs_written(const uint16_t (&frames)[kMaxVoices]) {
        typedef uint16_t U16 __attribute__((vector_size(32)));
        static_assert(sizeof(U16) == sizeof out_extent, "all voices in one vector");
        U16 e, f;
        std::memcpy(&e, out_extent, sizeof e);
        std::memcpy(&f, frames, sizeof f);
        e = e < f ? f : e;
        std::memcpy(out_extent, &e, sizeof e);
        if (out_rows_written < num_outputs) out_rows_written = static_cast<uint8_t>(num_outputs);
    }
    // Zeroes exactly what was written since the last clear (all voices, or one).
    void clear_written_inputs();
    void clear_written_inputs(int voice);
    // Block start: what was written becomes stale instead of being zeroed.
    // The first wire to write a stale row this block stores into it (zeroing
    // what lies beyond its frames), and what is still stale is zeroed before
    // the module runs (clear_stale_inputs), so the module reads the same rows.
    void defer_clear_written_inputs();
    void clear_stale_inputs();
    void clear_written_outputs();
    void clear_written_outputs(int voice);
    bool outputs_written(int voice) const { return out_extent[voice] != 0; }
    // True when input row (port, voice) is known to hold zeros without
    // reading it: the render wrote nothing there since it last cleared.
    bool input_known_zero(int port, int voice) const {
        return inputs_tracked && in_extent[port][voice] == 0 && !input_aliased(port, voice);
    }

    // Row (port, voice) reads the source row the render lent it this block.
    bool input_aliased(int port, int voice) const { return (in_alias_voices[port] >> voice) & 1u; }
    const float* aliased_row(int port, int voice) const {
        return in_alias_base[port] + (((in_alias_poly >> port) & 1u) ? port_offset(0, voice) : 0);
    }
    // Render thread: row (port, voice) reads src's row for this block.
    void alias_input(int port, int voice, const float* src_row0, bool poly_src) {
        const uint16_t bit = static_cast<uint16_t>(1u << port);
        in_alias_base[port] = src_row0;
        in_alias_poly = poly_src ? (in_alias_poly | bit) : (in_alias_poly & ~bit);
        in_alias_rows |= bit;
        in_alias_voices[port] |= static_cast<uint16_t>(1u << voice);
    }
    // The same for every voice in the mask `voices` (none: nothing changes).
    void alias_input_voices(int port, uint32_t voices, const float* src_row0, bool poly_src) {
        if (!voices) return;
        const uint16_t bit = static_cast<uint16_t>(1u << port);
        in_alias_base[port] = src_row0;
        in_alias_poly = poly_src ? (in_alias_poly | bit) : (in_alias_poly & ~bit);
        in_alias_rows |= bit;
        in_alias_voices[port] |= static_cast<uint16_t>(voices);
    }
    // The voices in mask read their own rows again (all ports).
    void unalias_voices(uint32_t mask) {
        for (uint32_t rows = in_alias_rows; rows; rows &= rows - 1)
            in_alias_voices[__builtin_ctz(rows)] &= static_cast<uint16_t>(~mask);
    }
    // Render thread, end of block: every row reads its own storage again.
    void drop_input_aliases() {
        // Only rows with a bit in in_alias_rows have lent voices.
        std::memset(in_alias_voices, 0, sizeof in_alias_voices);
        in_alias_rows = 0;
    }

    float* in_buffers = nullptr;
    float* out_buffers = nullptr;
    uint32_t num_inputs = 0;
    uint32_t num_outputs = 0;
    int32_t type_id = -1;
    bool is_poly = false;
    bool is_anchor = false;
    bool is_passive = false;
    bool has_tail = false;
    bool holds_chain = false;
    uint32_t non_signal_in_mask = 0;
    bool voice_sink = false;
    bool gate_source = false;
    bool gated = false;
    bool voice_collapsed = false;
    bool ext_live[kMaxVoices] = {};
    float tail_ms = 8000.0f;
    // Milliseconds a tail node's output may stay silent, with silent inputs,
    // and still sound again (a delay time, a pre-delay); the node keeps
    // running that long after it last sounded. 0: asleep once silent.
    float tail_gap_ms = 0.0f;
    bool mono_fed_by_poly = false;
    bool keeps_inputs = false;
    bool skips_idle_voices = false;
    bool outputs_zeroed = false;
    // Written by the publication (application thread) and by the render's
    // adoption and wiring, read by queries on any thread: atomic accesses only.
    int32_t link_source[3] = {-1, -1, -1};
    void set_link_source(int k, int32_t id) { __atomic_store_n(&link_source[k], id, __ATOMIC_RELEASE); }
    int32_t get_link_source(int k) const { return __atomic_load_n(&link_source[k], __ATOMIC_ACQUIRE); }
    void clear_link_sources() {
        for (int k = 0; k < 3; ++k) set_link_source(k, -1);
    }
    bool awake[kMaxVoices] = {};
    int32_t gate_port = -1;
    bool gate_connected = false;
    int32_t mod_port = -1;
    bool mod_connected = false;
    bool gate_high[kMaxVoices] = {};
    bool woken[kMaxVoices] = {};
    bool reports_activity = false;
    // Set by classes that never write midi_out: the render then neither
    // clears their output queues nor forwards them along wires.
    bool writes_no_midi = false;
    // Set by classes that only read their input rows, through in() or the
    // helpers built on it: never writing them, never addressing in_buffers
    // past a null check, never keeping a row pointer past the block. A row
    // of such a module fed by a single signal wire may then read the source
    // module's output row for the block instead of a copy of it; its own row
    // stays zero meanwhile.
    bool input_rows_read_only = false;
    // Cleared by classes that never read in_signal: the render then finds a
    // lent row's peak only where it reads the flag itself (a gate inlet, the
    // device output) or shows the wire levels.
    bool reads_signal_flags = true;
    // Bit p: a signal wire leaves output port p for a rendered node (set by
    // the render when it adopts a graph; every bit is set for a module the
    // render has not adopted). Nothing reads the rows of an outlet whose bit
    // is clear, so a module without has_tail may leave them unwritten; it
    // writes them again, whole, from the block in which the bit is set.
    uint16_t out_wired = 0xFFFF;
    bool outlet_wired(int port) const { return (out_wired >> port) & 1u; }
    // Bit p: the render set in_signal[p] / filled midi_in[p] since the block
    // start last cleared them, so that the next one clears only those.
    uint16_t in_signal_rows = 0;
    uint16_t midi_in_rows = 0;
    // A soft reset too big for one block left this module's buffers to be
    // cleared at a later block start; until then the render keeps it silent
    // and asleep. Render thread (and the soft reset, graph lock held).
    bool reset_clear_pending = false;
    // Floats a clear of everything written since the last clear would zero.
    size_t written_floats() const;
    // Raised by the script nodes for the length of a compile; adoption then
    // keeps a pending removal of the node for a later block.
    std::atomic<bool> compiling{false};

    // Port storage: both blocks stay reserved for the module's life;
    // in_buffers/out_buffers point into them while the count is above 0.
    float* in_store = nullptr;
    float* out_store = nullptr;
    // The application thread has pre-touched rows below in_ready / out_ready
    // for voices below ready_voices and frames below ready_frames (graph lock).
    uint8_t in_ready = 0;
    uint8_t out_ready = 0;
    uint8_t ready_voices = 0;
    uint16_t ready_frames = 0;
    // The shape once the queued resizes are applied (application thread, graph lock).
    uint8_t declared_in = 0;
    uint8_t declared_out = 0;
    // Set when the node enters the rendered graph: from then on the render is
    // the only writer of its input rows, so their written extents are exact.
    bool inputs_tracked = false;
    // Lent rows (render thread, within one block): bit v of
    // in_alias_voices[p] set: row (p, v) reads in_alias_base[p], plus v rows
    // when bit p of in_alias_poly is set; bit p of in_alias_rows: row p has some.
    uint16_t in_alias_rows = 0;
    uint16_t in_alias_poly = 0;
    uint16_t in_alias_voices[kMaxPorts] = {};
    const float* in_alias_base[kMaxPorts] = {};
    // Render bookkeeping (see note_input_written / note_outputs_written).
    uint8_t out_rows_written = 0;
    uint32_t in_dirty_rows = 0;
    uint16_t out_extent[kMaxVoices] = {};
    uint16_t in_extent[kMaxPorts][kMaxVoices] = {};
    // Per input row and voice: frames written before the block start and not
    // yet zeroed (see defer_clear_written_inputs); bit p: row p has some.
    uint32_t in_stale_rows = 0;
    uint16_t in_stale[kMaxPorts][kMaxVoices] = {};
    // Per input row and voice: a wire brought a signal in this block.
    bool in_signal[kMaxPorts][kMaxVoices] = {};
    // 16 KiB the render reaches only for the ports that carry MIDI: kept last,
    // so the fields every block reads share a few cache lines.
    MidiQueue midi_in[kMaxPorts];
    MidiQueue midi_out[kMaxPorts];
};

// True when the module's class has its own set_voice_active, so that the
// render must call it; false when the call would reach the base, which does
// nothing. Where the compiler cannot tell, true.
bool overrides_set_voice_active(Module& m);

// Base of the MIDI-handling modules. Eight per-voice arrays in two 256-byte
// blocks; the render reads voice_gate (the end of the first block) of gate sources.
class MidiBase : public Module {
public:
    MidiBase();

    float voice_spare[kMaxVoices] = {};
    float voice_note[kMaxVoices] = {};
    float voice_velocity[kMaxVoices] = {};
    float voice_gate[kMaxVoices] = {};
    float voice_mod_wheel[kMaxVoices] = {};
    float voice_pitch_bend[kMaxVoices] = {};
    float voice_channel_pressure[kMaxVoices] = {};
    float voice_poly_pressure[kMaxVoices] = {};
};

}  // namespace tovra

// Base of the sample players (types 122, 293, 354, 429).
#include "modules/samplers/sampler_module.h"
