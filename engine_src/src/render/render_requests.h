// Resets the application asks for while a renderer may be running. They are
// stored here and carried out by the render thread at the start of its next
// block, so no module is reset in the middle of its process().
#pragma once

#include <cstddef>

namespace tovra {

enum class RenderReset { Panic, Canonicalize };

// Application thread: runs the reset now when no renderer is active, else
// leaves it for the next block.
void request_render_reset(RenderReset kind);
// Render thread, block start: carries out a requested reset. What each
// module's buffers need zeroing is cleared within the block's budget
// (render_clear_budget_floats); modules beyond it are cleared at the
// following block starts and stay silent meanwhile.
void carry_out_render_requests(int max_frames_seen);
// Render thread, block start after the adoption: clears the buffers a
// reset left pending, within the budget. True while some remain.
bool continue_reset_clears();
// Render thread, adoption: a module of the adopted graph still waits for its
// clear (one the reset found in the edited graph before it was rendered).
void note_reset_clear_pending();
bool reset_clears_pending();
// Largest block the render has run so far (port buffers hold data only there).
int render_max_frames_seen();
// Floats the render may zero for a reset in one block: what the last block
// wrote, and at least a fixed floor, so that the block carrying a reset
// costs about one ordinary block.
size_t render_clear_budget_floats();

}  // namespace tovra
