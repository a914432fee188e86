// The base of every engine module, in the order an author meets it:
//  1. in the constructor: the type id and whichever behaviour flags the
//     class needs;
//  2. process(): the voices to render (voice_count()), their rows through
//     in()/out() and the port views after the class, the MIDI queues; and the
//     other operations a class may override;
//  3. what the render tells the module per block: the const accessors
//     (awake(v), in_signal(p, v) and the rest), read, never written.
// What the render keeps per node (its rows, its flags) sits behind the
// private part; a module never names it.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "node_rows_head.h"
#include "port_layout.h"
#include "reset_request.h"

namespace tovra {

// 1..16: the voices in use engine-wide (engine_globals.h); read it through
// Module::voice_count() or Module::polyphony().
extern std::atomic<int> current_polyphony;

// One flag per voice, as the render keeps them for a node.
using VoiceFlags = bool[kMaxVoices];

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

class Module {
public:
    Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Releases both port buffer blocks.
    virtual ~Module();

    // ---- 1. Set these in your constructor ----

    int32_t type_id = -1;
    // Renders voice_count() voices (also engine_set_poly), else voice 0 only.
    bool is_poly = false;
    // Runs every block even when no voice is awake.
    bool is_anchor = false;
    // Runs every block and counts as active every block.
    bool is_passive = false;
    // May ring on after its inputs fall silent; its outputs are watched.
    bool has_tail = false;
    // With has_tail: while a voice sounds, it keeps its whole chain awake.
    bool holds_chain = false;
    // Reads every voice of its inputs and folds them (output, recorder, probe).
    bool voice_sink = false;
    // A MidiBase whose voice_gate values the render reads to wake voices.
    bool gate_source = false;
    // The render asks is_voice_internally_active at the end of each block.
    bool reports_activity = false;
    // The render never clears the input rows; the class clears them itself.
    bool keeps_inputs = false;
    // Never writes the outputs of voices that are not awake.
    bool skips_idle_voices = false;
    // Never writes midi_out: the render then neither clears the output
    // queues nor forwards them along wires.
    bool writes_no_midi = false;
    // Only reads its input rows, through in() or the port views: never
    // writing them, never addressing in_buffers past a null check, never
    // keeping a row pointer past the block. A row fed by a single signal
    // wire may then read the source's output row for the block instead of a
    // copy of it; the module's own row stays zero meanwhile.
    bool input_rows_read_only = false;
    // Writes into its own input rows (scratch space, a clear of its own):
    // every input row it declares is then kept resident, wired or not. Left
    // clear, an input row no wire ends at takes no memory and reads as zeros
    // (a write there would take its first page fault on the render thread).
    bool writes_input_rows = false;
    // Writes its outputs for every voice in use (polyphony()) even while
    // is_poly is clear: the rows of every voice are then kept resident.
    // Left clear, a node rendering voice 0 only has the other voices of its
    // outputs take no memory.
    bool writes_every_voice = false;
    // Clear it when the class never reads in_signal: the render then finds a
    // lent row's peak only where it reads the flag itself (a gate inlet, the
    // device output) or shows the wire levels.
    bool reads_signal_flags = true;
    // Milliseconds a tail node may ring out with silent inputs before it sleeps.
    float tail_ms = 8000.0f;
    // Milliseconds a tail node's output may stay silent, with silent inputs,
    // and still sound again (a delay time, a pre-delay); the node keeps
    // running that long after it last sounded. 0: asleep once silent.
    float tail_gap_ms = 0.0f;
    // Input port whose rising gate wakes the node, -1 none.
    int32_t gate_port = -1;
    // Input port whose connection state the module wants (mod_input_wired()), -1
    // none; a class may change it at run time.
    int32_t mod_port = -1;

    // ---- 2. process() and the rows it reads and writes ----

    // Audio thread: renders one block of frames (1..4096) for the voices
    // below voice_count() that are awake.
    virtual void process(int frames, float sample_rate) = 0;

    // Voices a process() call renders: the engine's polyphony when is_poly,
    // else voice 0 only. A voice sink that folds every voice in use, whatever
    // its own flag, asks polyphony().
    int voice_count() const { return is_poly ? polyphony() : 1; }
    static int polyphony() {
        const int p = current_polyphony.load(std::memory_order_relaxed);
        return p < 1 ? 1 : (p > kMaxVoices ? kMaxVoices : p);
    }

    // Row (port, voice) of each direction, port then voice then frame; null
    // while a direction has no rows. Read and write them through in()/out()
    // or the port views after the class (input_row, InputPortRows, ...).
    float* in_buffers = nullptr;
    float* out_buffers = nullptr;
    uint32_t num_inputs = 0;
    uint32_t num_outputs = 0;

    // Buffer access for voice v of port p (no range checks). An input row the
    // render pointed at its one wire's source row (see input_rows_read_only)
    // is read there for the rest of the block.
    float* in(int port, int voice) {
        if (rows_head().input_aliased(port, voice)) return const_cast<float*>(rows_head().aliased_row(port, voice));
        return in_buffers + port_offset(port, voice);
    }
    const float* in(int port, int voice) const {
        if (rows_head().input_aliased(port, voice)) return rows_head().aliased_row(port, voice);
        return in_buffers + port_offset(port, voice);
    }
    float* out(int port, int voice) { return out_buffers + port_offset(port, voice); }

    // The MIDI queues (midi_in, midi_out) are kept at the end of the class.

    // ---- Other operations a class may override (all do nothing here) ----

    // Application thread, under the graph lock. A value process() reads in
    // the same block is shared with the render thread without the lock.
    virtual void set_param(int index, float value);
    virtual void set_param_string(int index, const char* text);
    // Application thread, outside the graph lock (sample loading).
    virtual void load_file(const char* path);
    // Application thread under the graph lock (soft reset, re-add): raise a
    // ResetRequest here and let process() carry the reset out.
    virtual void panic();
    // Audio thread, end of block, only when reports_activity is set (the
    // base answers true).
    virtual bool is_voice_internally_active(int voice) const;
    // Audio thread, end of every block, for every voice below the polyphony.
    virtual void set_voice_active(int voice, bool active);
    // Audio thread: a sleeping voice wakes after ms_asleep milliseconds.
    virtual void on_wake(int voice, float ms_asleep);
    // Just before the module leaves the rendered graph; put closing MIDI
    // (note-offs) into midi_out here.
    virtual void on_will_remove();

    // ---- 3. What the render tells the module (render thread, per block) ----

    // True when voice v is awake in this block: process() renders only the
    // awake voices below voice_count().
    bool awake(int voice) const { return awake_[voice]; }
    // The sixteen awake flags at once, for a kernel that gathers the awake
    // voices. Another thread may read them only with relaxed atomic loads:
    // the render rewrites them every block.
    const VoiceFlags& awake_row() const { return awake_; }
    // True when a wire brought a signal into input row (port, voice) in this
    // block: a peak above the presence threshold. Clear: silence, nothing
    // wired, or (with reads_signal_flags cleared) a lent row left unjudged.
    bool in_signal(int port, int voice) const { return in_signal_[port][voice]; }
    // The sixteen flags of one input port at once.
    const VoiceFlags& in_signal_row(int port) const { return in_signal_[port]; }

    // True when input row (port, voice) is known to hold zeros without
    // reading it: the render wrote nothing there since it last cleared.
    bool input_known_zero(int port, int voice) const { return rows_head().input_known_zero(port, voice); }
    // True when the render wrote input row (port, voice) this block or lent
    // it a source's row: something arrived there, if only silence.
    bool input_arrived(int port, int voice) const {
        return rows_head().in_extent[port][voice] > 0 || rows_head().input_aliased(port, voice);
    }
    // Bit v: voice v's output rows still hold what the module wrote there;
    // clear: the render has zeroed them since (or nothing was written).
    uint32_t outputs_kept_voices() const {
        uint32_t kept = 0;
        for (int v = 0; v < kMaxVoices; ++v) kept |= static_cast<uint32_t>(rows_head().out_extent[v] != 0) << v;
        return kept;
    }

    // Bit p: a signal wire leaves output port p for a rendered node (every bit
    // is set for a module the render has not adopted). Nothing reads the rows
    // of an outlet whose bit is clear, so a module without has_tail may leave
    // them unwritten; it writes them again, whole, from the block in which
    // the bit is set.
    bool outlet_wired(int port) const { return (out_wired_ >> port) & 1u; }
    // The same for every outlet at once, bit p for port p.
    uint16_t outlets_wired() const { return out_wired_; }

    // True when voice v was kept awake in the last block by something other
    // than this node's own ring-out (a held note, a sounding source, a
    // module upstream still active): a tail may hold its decay while it is
    // set and let it fall once it clears.
    bool kept_alive_from_outside(int voice) const { return rows_head().ext_live[voice]; }
    // True when a signal wire ends at gate_port / at mod_port in the graph
    // the render plays (both false before the node is rendered): a module
    // that reads its gate or its modulation from that inlet only when it is
    // wired asks these.
    bool gate_input_wired() const { return gate_wired_; }
    bool mod_input_wired() const { return mod_wired_; }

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

    // ---- The engine's part: set through its calls and by the render ----

    // (Re)allocates zero-filled port blocks of the given row counts; 0 leaves a
    // direction empty. Application thread: the rows in use are pre-touched
    // here, every one written as if wired, unless pretouch is false (the
    // engine then makes them ready before the render can see the module, the
    // input rows no wire ends at only read).
    void allocate_ports(int inputs, int outputs, bool pretouch = true);
    bool has_ports(uint32_t inputs, uint32_t outputs) const;

    // Set through the engine's calls (application thread, graph lock).
    // Bit p: input port p carries control or data, not audio.
    uint32_t non_signal_in_mask = 0;
    // Written by the publication (application thread) and by the render's
    // adoption and wiring, read by queries on any thread: atomic accesses only.
    int32_t link_source[3] = {-1, -1, -1};
    void set_link_source(int k, int32_t id) { __atomic_store_n(&link_source[k], id, __ATOMIC_RELEASE); }
    int32_t get_link_source(int k) const { return __atomic_load_n(&link_source[k], __ATOMIC_ACQUIRE); }
    void clear_link_sources() {
        for (int k = 0; k < 3; ++k) set_link_source(k, -1);
    }
    // Raised by the script nodes for the length of a compile; adoption then
    // keeps a pending removal of the node for a later block.
    std::atomic<bool> compiling{false};

private:
    friend struct NodeRowsAccess;
    friend class InputPortRows;
    void release_ports();
    // The part of the render's rows that in() and the accessors above read.
    const NodeRowsHead& rows_head() const { return *std::launder(reinterpret_cast<const NodeRowsHead*>(rows_)); }
    // Written by the render only (render/node_access.h), read through
    // awake() and in_signal().
    VoiceFlags awake_ = {};
    // The render's own rows of this node (a NodeRows, render/node_rows.h),
    // placed here by the constructor and reached only through the render.
    alignas(kNodeRowsAlign) unsigned char rows_[kNodeRowsBytes];
    VoiceFlags in_signal_[kMaxPorts] = {};
    // Set by the render when it adopts a graph, read through
    // gate_input_wired() and mod_input_wired().
    bool gate_wired_ = false;
    bool mod_wired_ = false;
    // Set by the render when it adopts a graph, read through outlet_wired().
    uint16_t out_wired_ = 0xFFFF;

public:
    // MIDI arriving at input port p in this block, and the MIDI the module
    // emits at output port p (unless writes_no_midi). 16 KiB the render
    // reaches only for the ports that carry MIDI: kept last, so the fields
    // every block reads share a few cache lines.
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

// ---- Port views: what a process() reads and writes ----

// A block of silence for inputs that are not allocated.
inline const float* silent_row() {
    static const float zeros[kMaxFrames] = {};
    return zeros;
}

// The frames a block may hold (0..4096), for a count taken from outside.
inline int clamp_block_frames(int frames) { return frames < 0 ? 0 : (frames > kMaxFrames ? kMaxFrames : frames); }

// Input port row, or silence when the port plane is not allocated.
inline const float* input_row(const Module& m, int port, int voice) {
    if (port < 0 || static_cast<uint32_t>(port) >= m.num_inputs || !m.in_buffers) return silent_row();
    return m.in(port, voice);
}

// Output port row, or null when the port plane is not allocated.
inline float* output_row(Module& m, int port, int voice) {
    if (port < 0 || static_cast<uint32_t>(port) >= m.num_outputs || !m.out_buffers) return nullptr;
    return m.out(port, voice);
}

// The rows input_row gives for one port and any voice, with the port's
// checks done once (for modules that gather many voices' rows per block).
class InputPortRows {
public:
    InputPortRows(const Module& m, int port) : m_(&m), port_(port) {
        if (port < 0 || static_cast<uint32_t>(port) >= m.num_inputs || !m.in_buffers) {
            own_ = silent_row();
            return;
        }
        own_ = m.in_buffers + port_offset(port, 0);
        stride_ = kMaxFrames;
        lent_ = m.rows_head().in_alias_voices[port];
    }
    const float* row(int voice) const {
        if ((lent_ >> voice) & 1u) return m_->rows_head().aliased_row(port_, voice);
        return own_ + static_cast<size_t>(voice) * stride_;
    }
    // Bit v: voice v's row is lent from the source this block.
    uint32_t lent_voices() const { return lent_; }

private:
    const Module* m_;
    int port_;
    const float* own_ = nullptr;
    size_t stride_ = 0;
    uint32_t lent_ = 0;
};

// The same for output_row: null for every voice of a port the module lacks.
class OutputPortRows {
public:
    OutputPortRows(Module& m, int port) {
        if (port < 0 || static_cast<uint32_t>(port) >= m.num_outputs || !m.out_buffers) return;
        own_ = m.out_buffers + port_offset(port, 0);
    }
    float* row(int voice) const { return own_ ? own_ + static_cast<size_t>(voice) * kMaxFrames : nullptr; }

private:
    float* own_ = nullptr;
};

// An inlet the module lacks, or a row the render wrote nothing to since it
// last cleared it, is known to hold zeros.
inline bool input_row_known_zero(const Module& m, int port, int voice) {
    if (port < 0 || static_cast<uint32_t>(port) >= m.num_inputs || !m.in_buffers) return true;
    return m.input_known_zero(port, voice);
}

// True when row[0..n) holds one value, bit for bit; eight frames at a time
// (the last eight overlap: frames seen twice change nothing).
inline bool row_holds_one_value(const float* row, int n) {
    typedef int32_t I32x8 __attribute__((vector_size(32)));
    if (n < 9) return n < 2 || std::memcmp(row, row + 1, sizeof(float) * static_cast<size_t>(n - 1)) == 0;
    int32_t first;
    std::memcpy(&first, row, sizeof first);
    const I32x8 want = {first, first, first, first, first, first, first, first};
    I32x8 differ = {};
    auto eight_from = [&](int i) {
        I32x8 now;
        std::memcpy(&now, row + i, sizeof now);
        differ |= now ^ want;
    };
    int i = 0;
#pragma GCC unroll 4
    for (; i + 8 <= n; i += 8) eight_from(i);
    if (i < n) eight_from(n - 8);
    uint64_t words[4];
    std::memcpy(words, &differ, sizeof words);
    return (words[0] | words[1] | words[2] | words[3]) == 0;
}

// True when frames [0, n) of the row hold one finite value, bit for bit
// (returned in value); a row known to be zero is not read.
inline bool input_row_constant(const Module& m, int port, int voice, int n, float& value) {
    if (input_row_known_zero(m, port, voice)) {
        value = 0.0f;
        return true;
    }
    const float* row = m.in(port, voice);
    value = row[0];
    return std::isfinite(value) && row_holds_one_value(row, n);
}

// A value worked out once from N floats (a coefficient from its controls),
// kept with them bit for bit: while later blocks bring the same floats it is
// taken as it is.
template <int N, class T>
class BlockMemo {
public:
    bool find(const float (&key)[N], T& value) const {
        if (!known_ || std::memcmp(key, key_, sizeof key_) != 0) return false;
        value = value_;
        return true;
    }
    void keep(const float (&key)[N], T value) {
        std::memcpy(key_, key, sizeof key_);
        value_ = value;
        known_ = true;
    }

private:
    float key_[N] = {};
    T value_{};
    bool known_ = false;
};

}  // namespace tovra

// Base of the sample players (module_type::is_sample_player).
#include "modules/samplers/sampler_module.h"
