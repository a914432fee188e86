// The calls through which module faces read live module state. All run on
// the application thread. Each looks its node up under the graph lock; small
// reads are done before the lock is released, while the display reads (ring
// copies, the spectrum's FFT) pin the module (ModulePin) and run after
// releasing it, so the render thread never waits for them and a module that
// an adoption retires meanwhile stays alive until they end. Queries of module
// families that are not part of this build stop at the look-up and give
// their "not found" result.
#pragma once

#include <initializer_list>

#include "module.h"

namespace tovra {

// Graph lock held: the node when it exists and its type is one of `types`.
Module* find_node_of_type(int node_id, std::initializer_list<int> types);
// Graph lock held: the id of the radio a node stands for (the node itself
// when it is a radio, else its spectrum-link source when that is one), or -1.
int resolve_radio_node(int node_id);
// A display whose spectrum link names a radio: the radio's RF spectrum into
// out, copied into copy when given. False (nothing written) for other nodes.
bool radio_linked_spectrum(int node_id, int resolution, float* out, float* copy);

}  // namespace tovra
