/*
 * Stubs for this platform: start fails with -2 and nothing ever runs.
 */
#include "io/dsp_asio.h"

namespace tovra::dsp_asio {

int start(const char*, int, int) { return -2; }
void stop() {}
bool is_running() { return false; }
const char* last_error() { return "dsp_asio: not supported on this platform"; }

}  // namespace tovra::dsp_asio
