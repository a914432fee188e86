#include "io/controller_ring.h"

namespace tovra {

HidSharedState g_hid_state;

void HidSharedState::decode_pending_events() {}

}  // namespace tovra
