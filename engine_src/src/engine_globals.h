// Engine-wide values that the application sets and the modules read while
// rendering. Written by the C interface (clamping setters under the graph
// lock), read by the render thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "module.h"

namespace tovra {

extern std::atomic<float> global_bpm;                 // 20..300, host tempo in DAW mode
extern std::atomic<bool> g_transport_playing;
extern std::atomic<double> g_transport_beat_position; // beats since the start
extern std::atomic<int> current_polyphony;            // 1..16
extern std::atomic<float> master_volume;              // 0..1
extern std::atomic<float> master_pan;                 // 0 left .. 1 right
extern std::atomic<float*> g_wire_levels;             // application's 8192 floats, or null
extern std::atomic<bool> g_daw_mode;
extern std::atomic<bool> g_engine_power_on;
extern std::atomic<bool> g_is_audio_running;          // a device stream is running
extern float g_audio_input_staging[2][kMaxFrames];    // left row, right row
extern std::atomic<int> g_audio_input_channels_active;
extern std::atomic<float> g_cpu_load;                 // percent, smoothed per block
extern std::atomic<bool> g_midi_activity;
// Set while a DAW-to-MIDI node should drain the bridge MIDI ring on reset.
extern bool g_panic_drain_shm_midi;

// Seed for a module's noise generator: distinct per call and per process.
uint32_t next_engine_seed();

}  // namespace tovra
