#include "modules/io/audio_io.h"

#include <cstring>

#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

AudioOutput::AudioOutput() {
    type_id = 3;
    is_anchor = true;
    voice_sink = true;
}

void AudioOutput::process(int, float) {
    if (!g_daw_mode.load(std::memory_order_relaxed)) return;
    // In DAW mode the mix goes to the bridge's output rings once the bridge
    // memory is mapped.
}

AudioInput::AudioInput() { type_id = 13; }

void AudioInput::process(int frames, float) {
    if (!out_buffers || num_outputs < 2) return;
    const size_t bytes = sizeof(float) * static_cast<size_t>(frames);
    if (g_audio_input_channels_active.load(std::memory_order_acquire) == 0) {
        std::memset(out(0, 0), 0, bytes);
        std::memset(out(1, 0), 0, bytes);
        return;
    }
    std::memcpy(out(0, 0), g_audio_input_staging[0], bytes);
    std::memcpy(out(1, 0), g_audio_input_staging[1], bytes);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AudioOutput) { return new AudioOutput(); }
TOVRA_DEFINE_CREATOR(AudioInput) { return new AudioInput(); }
