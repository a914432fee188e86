// The sequencer family's entry points for the C interface.
#pragma once

#include "module.h"

namespace tovra {

// Graph lock held: hands a sequence blob to a sequencer module (types 350,
// 353, 356, 357, 358, 359); other modules are left alone.
void sequencer_update_sequence(Module* m, const float* data, int count);

}  // namespace tovra
