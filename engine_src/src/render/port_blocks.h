// Port buffer blocks: one block per direction, room for all 16 port rows of
// 16 voices x 4096 frames, reserved as untouched zero pages. The application
// thread makes the rows a module declares ready once, for the voices and the
// block size in use, so the render thread never takes the first fault on a
// page: it writes the rows something writes, which become resident (the
// output rows, of voice 0 only for a node rendering voice 0, and the input
// rows a wire ends at, or all of them for a module that writes its own
// inputs), and only reads the others, which then map the system's shared zero
// page and cost no memory. Rows that no declared port reaches cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module.h"

namespace tovra {

constexpr size_t kPortRowFloats = static_cast<size_t>(kMaxVoices) * kMaxFrames;
constexpr size_t kPortBlockFloats = static_cast<size_t>(kMaxPorts) * kPortRowFloats;
constexpr size_t kPortBlockBytes = kPortBlockFloats * sizeof(float);

// Reserves a zero-filled block of 16 rows without touching it; throws
// std::bad_alloc when the address space is exhausted.
float* port_block_reserve();
// Releases a block (null is ignored). Any thread but the render thread.
void port_block_release(float* block);
// Application thread: makes every page of rows [0, rows), voices [0, voices),
// frames [0, frames) that lies outside the region already done (done_rows x
// done_voices x done_frames) ready before the render thread reads or writes
// it. The rows with their bit in write_rows, for the voices below
// write_voices, are written once per page, so their pages are resident; a
// row and voice that were not written before (not in done_write_rows below
// done_write_voices) are written over all frames, done or not (they were only
// read). Every other row and voice is read once per page: its pages then map
// the shared zero page, and the render may read them but never write them.
void port_block_pretouch(float* block, int rows, int voices, int frames, int done_rows, int done_voices,
                         int done_frames, uint32_t write_rows = 0xFFFFu, uint32_t done_write_rows = 0xFFFFu,
                         int write_voices = kMaxVoices, int done_write_voices = kMaxVoices);

// The frames of each voice row that are pre-touched: the longest block a
// renderer may run from now on. None while nothing renders (no device stream,
// no DAW mode); a device stream's block while it runs, and every block size
// (4096) in DAW mode, where the host chooses. A test rig sets its own (a
// longer block than it set faults its extra pages in on the render thread).
int port_pretouch_frames();
// The voices pre-touched: those below the polyphony (raising it pre-touches
// the new voices of every node first).
int pretouch_voices();
void set_port_pretouch_frames(int frames);

// Application thread: pre-touches the ready rows of every node of the rack
// for the given voices and frames (the rows written so far are written
// there, the others read).
void pretouch_rack(int voices, int frames);
// Application thread, while nothing renders or before a renderer may run the
// longer block: the largest block the renderer now runs. A larger one than
// before pre-touches every node to it first; a smaller one only limits what
// nodes created from now on pre-touch.
void set_render_block_frames(int frames);

// Bit p: the input rows of a module that are written whatever is wired,
// given the signal wires that end at its input ports (bit p: port p): every
// row of a module that writes its own inputs (writes_input_rows, or
// keeps_inputs, which clears them itself), else the wired ones.
uint32_t written_input_rows(const Module* m, uint32_t wired_ports);

// A pre-touch of a module's declared rows worked out under the graph lock,
// run outside it (while a ModulePin keeps the module alive) and recorded on
// the module under the lock again. Application thread.
struct PretouchPlan {
    Module* module = nullptr;  // null: nothing to touch
    int in_rows = 0, out_rows = 0, voices = 0, frames = 0;
    int done_in = 0, done_out = 0, done_voices = 0, done_frames = 0;
    // Input rows written (the others are read), before and after.
    uint32_t in_owned = 0, done_owned = 0;
    // Voices of the output rows written (the others are read), before and after.
    int out_voices = 0, done_out_voices = 0;
};
// wired_ports: bit p, a signal wire ends at input port p (or will once the
// plan is committed); the rows written_input_rows names are written. The
// output rows are written for every voice, or for voice 0 only while the
// module's outputs are monophonic (NodeRows::mono_outputs).
PretouchPlan plan_pretouch(const Module* m, int in_rows, int out_rows, int voices, int frames,
                           uint32_t wired_ports = 0);
void run_pretouch(const PretouchPlan& p);
void commit_pretouch(const PretouchPlan& p);

}  // namespace tovra
