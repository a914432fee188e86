// Port buffer blocks: one block per direction, room for all 16 port rows of
// 16 voices x 4096 frames, reserved as untouched zero pages. Only the rows a
// module declares are written once (pre-touched) by the application thread,
// so the render thread never takes the first fault on a page and rows that no
// declared port reaches cost no resident memory.
#pragma once

#include <cstddef>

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
// Application thread: writes once every page of rows [0, rows), voices
// [0, voices), frames [0, frames) that lies outside the region already done
// (done_rows x done_voices x done_frames), so that the pages are resident
// before the render thread reads or writes them.
void port_block_pretouch(float* block, int rows, int voices, int frames, int done_rows, int done_voices,
                         int done_frames);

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
// for the given voices and frames.
void pretouch_rack(int voices, int frames);
// Application thread, while nothing renders or before a renderer may run the
// longer block: the largest block the renderer now runs. A larger one than
// before pre-touches every node to it first; a smaller one only limits what
// nodes created from now on pre-touch.
void set_render_block_frames(int frames);

// A pre-touch of a module's declared rows worked out under the graph lock,
// run outside it (while a ModulePin keeps the module alive) and recorded on
// the module under the lock again. Application thread.
struct PretouchPlan {
    Module* module = nullptr;  // null: nothing to touch
    int in_rows = 0, out_rows = 0, voices = 0, frames = 0;
    int done_in = 0, done_out = 0, done_voices = 0, done_frames = 0;
};
PretouchPlan plan_pretouch(const Module* m, int in_rows, int out_rows, int voices, int frames);
void run_pretouch(const PretouchPlan& p);
void commit_pretouch(const PretouchPlan& p);

}  // namespace tovra
