/*
 * Mixes the patch's voices to stereo for a DAW host and brings external audio into the patch. In
 * DAW mode the sink sums its live voices into two scratch rows, adds ramps for voices that dropped
 * out, then limits, pans and scales the result and pushes it to two rings in the shared pipeline.
 * Without DAW mode or a published pipeline it returns at once. The source copies staged rows to
 * its outlets. A panic just sets a flag for the render to consume, so the application thread
 * leaves the fade state alone.
 */
#include "modules/io/audio_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bridge/shm_memory.h"
#include "bridge/shm_ring.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

AudioOutput::AudioOutput() {
    type_id = 3;
    writes_no_midi = true;
    input_rows_read_only = true;
    is_anchor = true;
    voice_sink = true;
}

void AudioOutput::process(int frames, float sample_rate) {
    if (!g_daw_mode.load(std::memory_order_relaxed)) return;
    bridge::TovraPipelineMemory* p = bridge::g_ipc_pipeline.load(std::memory_order_acquire);
    if (!p) return;
    // The scratch rows hold kMaxFrames samples, so a longer block is cut here.
    if (frames > kMaxFrames) frames = kMaxFrames;
    if (fades_reset_.exchange(false, std::memory_order_acquire)) {
        fade_.reset();
    }

    int voices[kMaxVoices];
    int active = 0;
    const int poly = std::min(Module::polyphony(), kMaxVoices);
    for (int v = 0; v < poly; ++v)
        if (in_signal(0, v) || in_signal(1, v)) voices[active++] = v;
    // This path pushes the same frame count to both rings, keeping left and right in step. A
    // running fade avoids it even with no live voice, so the tail can finish.
    if (!in_buffers || num_inputs < 2 || (active == 0 && !fade_.any)) {
        if (!in_buffers || num_inputs < 2) fade_.any = false;
        bridge::ring_push_many(p->audio_out_l, static_cast<const float*>(nullptr), frames);
        bridge::ring_push_many(p->audio_out_r, static_cast<const float*>(nullptr), frames);
        return;
    }

    // Constant-power pan: 0 is left only, 1 is right only, and 0.5 gives both sides about 0.707.
    const float angle = master_pan.load(std::memory_order_relaxed) * 3.1415927f * 0.5f;
    const float volume = master_volume.load(std::memory_order_relaxed);
    const float pan_l = std::cos(angle);
    const float pan_r = std::sin(angle);
    // Scratch rows shared by every output node: one render thread runs one module at a time.
    static float left[kMaxFrames];
    static float right[kMaxFrames];
    for (int i = 0; i < frames; ++i) {
        float l = 0.0f, r = 0.0f;
        for (int k = 0; k < active; ++k) {
            l += in(0, voices[k])[i];
            r += in(1, voices[k])[i];
        }
        left[i] = l;
        right[i] = r;
    }
    // Only a voice that nothing brought this block (its source asleep or
    // unwired) fades: a source that sends silence is heard as it is.
    float* const sums[2] = {left, right};
    fade_.run(
        frames, poly, sample_rate,
        [&](int v) { return in_signal(0, v) || input_arrived(0, v) || in_signal(1, v) || input_arrived(1, v); },
        [&](int c, int, VoiceFade<2>::Ramp ramp, int n) {
            for (int i = 0; i < n; ++i) sums[c][i] += ramp.at(i);
        },
        [&](int c, int v, bool) { return in_signal(c, v) ? in(c, v)[frames - 1] : 0.0f; });
    for (int i = 0; i < frames; ++i) {
        float l = left[i], r = right[i];
        // NaN has to go before the limiter: fmax(NaN, -1) returns -1, a full-scale sample.
        if (!std::isfinite(l)) l = 0.0f;
        if (!std::isfinite(r)) r = 0.0f;
        left[i] = std::fmin(std::fmax(l, -1.0f), 1.0f) * pan_l * volume;
        right[i] = std::fmin(std::fmax(r, -1.0f), 1.0f) * pan_r * volume;
    }
    bridge::ring_push_many(p->audio_out_l, left, frames);
    bridge::ring_push_many(p->audio_out_r, right, frames);
}

// Application thread: the render drops the ramps at its next block.
void AudioOutput::panic() { fades_reset_.store(true, std::memory_order_release); }

AudioInput::AudioInput() { type_id = 13; }

void AudioInput::process(int frames, float) {
    if (!out_buffers || num_outputs < 2) return;
    const size_t bytes = sizeof(float) * static_cast<size_t>(frames);
    // The outlets are zeroed, or they would keep whatever an earlier block left there.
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
