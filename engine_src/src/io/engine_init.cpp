// The one-time start of the engine's background services.
#include "api_guard.h"
#include "io/audio_devices.h"
#include "io/midi_ports.h"
#include "tovra_api.h"

TOVRA_API void engine_init(void) {
    tovra::api_guard("engine_init", [] {
        tovra::build_device_cache();
        tovra::start_midi_out_worker();
    });
}
