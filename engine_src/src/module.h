// The base of every engine module: port buffers, MIDI queues, the per-class
// behaviour flags the block render reads, and the per-voice sleep state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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

    // Buffer access for voice v of port p (no range checks).
    float* in(int port, int voice) { return in_buffers + port_offset(port, voice); }
    float* out(int port, int voice) { return out_buffers + port_offset(port, voice); }
    const float* in(int port, int voice) const { return in_buffers + port_offset(port, voice); }

    // Number of voices a process() call renders: current_polyphony when poly, else 1.
    int voice_count() const;

    // (Re)allocates zero-filled port blocks of the given row counts; 0 leaves a direction empty.
    void allocate_ports(int inputs, int outputs);
    void release_ports();
    bool has_ports(uint32_t inputs, uint32_t outputs) const;

    float* in_buffers = nullptr;
    float* out_buffers = nullptr;
    uint32_t num_inputs = 0;
    uint32_t num_outputs = 0;
    MidiQueue midi_in[kMaxPorts];
    MidiQueue midi_out[kMaxPorts];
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
    bool mono_fed_by_poly = false;
    bool keeps_inputs = false;
    bool skips_idle_voices = false;
    bool outputs_zeroed = false;
    int32_t link_source[3] = {-1, -1, -1};
    bool awake[kMaxVoices] = {};
    int32_t gate_port = -1;
    bool gate_connected = false;
    int32_t mod_port = -1;
    bool mod_connected = false;
    bool gate_high[kMaxVoices] = {};
    bool woken[kMaxVoices] = {};
    bool reports_activity = false;
    bool in_signal[kMaxPorts][kMaxVoices] = {};
    // Raised by the script nodes for the length of a compile; adoption then
    // keeps a pending removal of the node for a later block.
    std::atomic<bool> compiling{false};
};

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
