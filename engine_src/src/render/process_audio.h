// The block render. Runs on the audio thread: the device callback, or the
// bridge service thread in DAW mode, never both at once.
#pragma once

namespace tovra {

// Renders frames (1..4096) of the whole graph; outside DAW mode writes them
// interleaved with `channels` channels into out.
void process_audio(float* out, int channels, int frames, float sample_rate);

// Set while a DAW-to-MIDI node should drain the bridge MIDI ring on reset.
extern bool g_panic_drain_shm_midi;

}  // namespace tovra
