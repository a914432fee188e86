// A few threads that share out the pieces of one paint of the canvas. Each
// piece draws into an image of its own; the UI thread takes pieces too and
// returns once every piece is done, so the paint goes on with all of them.
// Called from the UI thread only; a piece touches no widget, no item and no
// pixmap.
#pragma once

#include <functional>

namespace duderev::nodes {

// How many threads take pieces, the caller's included (1 without helpers).
int paint_threads();

// Runs `piece` (0 .. count - 1) once each, spread over the paint threads,
// and returns when all have run.
void run_paint_pieces(int count, const std::function<void(int)>& piece);

}  // namespace duderev::nodes
