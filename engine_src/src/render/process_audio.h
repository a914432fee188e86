// The block render. Runs on the audio thread: the device callback, or the
// bridge service thread in DAW mode, never both at once.
#pragma once

#include <cstdint>

namespace tovra {

// Renders frames (1..4096) of the whole graph; outside DAW mode writes them
// interleaved with `channels` channels into out.
void process_audio(float* out, int channels, int frames, float sample_rate);

// Benchmarks: while a table is set, the render adds the time each node's
// process() takes (steady clock, ns) into table[node id], which holds
// kMaxNodeIds entries. Set it between blocks, from the rendering thread;
// null (the default) turns the timing off.
void set_node_process_timing(uint64_t* table);

// Drops the short ramps that take a voice which stopped sounding between two
// blocks down to zero at the device output (a reset leaves exact silence).
void clear_output_fades();

}  // namespace tovra
