// Resets the application asks for while a renderer may be running. They are
// stored here and carried out by the render thread at the start of its next
// block, so no module is reset in the middle of its process().
#pragma once

namespace tovra {

enum class RenderReset { Panic, Canonicalize };

// Application thread: runs the reset now when no renderer is active, else
// leaves it for the next block.
void request_render_reset(RenderReset kind);
// Render thread, block start.
void carry_out_render_requests(int max_frames_seen);
// Largest block the render has run so far (port buffers hold data only there).
int render_max_frames_seen();

}  // namespace tovra
