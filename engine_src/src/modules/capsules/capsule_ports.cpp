/*
 * Audio capsule ports forward samples row by row, while MIDI capsule ports forward one event queue
 * and write zeros to their audio row. Each pair of classes shares one helper, so its two
 * directions behave alike and differ only in type_id. The queue copy is also used outside these
 * classes, for any port number.
 */
#include "modules/capsules/capsule_ports.h"

#include <cstring>

#include "module.h"
#include "node_factory.h"

namespace tovra {

namespace {

void copy_audio_port0(Module& m, int frames) {
    frames = clamp_block_frames(frames);
    const int voices = m.voice_count();
    for (int v = 0; v < voices; ++v) {
        // A sleeping voice's output row is left as it was, neither copied nor cleared.
        if (!m.awake(v)) continue;
        float* out = output_row(m, 0, v);
        if (out) std::memcpy(out, input_row(m, 0, v), sizeof(float) * static_cast<size_t>(frames));
    }
}

void pass_midi_port0(Module& m, int frames) {
    copy_midi_queue(m, 0);
    // Keeps stale audio off the MIDI cable's wire summing.
    frames = clamp_block_frames(frames);
    const int voices = m.voice_count();
    for (int v = 0; v < voices; ++v) {
        // Unlike the audio copy, this has no awake test, so sleeping voices are silenced too.
        float* out = output_row(m, 0, v);
        if (out) std::memset(out, 0, sizeof(float) * static_cast<size_t>(frames));
    }
}

}  // namespace

void copy_midi_queue(Module& m, int port) {
    const MidiQueue& src = m.midi_in[port];
    MidiQueue& dst = m.midi_out[port];
    // Bounds the copy on both sides: a negative count would turn into a huge size_t, and one above
    // kMidiQueueSize would overrun the event arrays.
    const int n = src.count < 0 ? 0 : (src.count > kMidiQueueSize ? kMidiQueueSize : src.count);
    std::memcpy(dst.events, src.events, sizeof(MidiEvent) * static_cast<size_t>(n));
    // Replaces the old count rather than adding to it, so an empty input also empties the output.
    dst.count = n;
}

CapsuleIn::CapsuleIn() {
    type_id = 298;
    is_poly = true;
    skips_idle_voices = true;
}

void CapsuleIn::process(int frames, float) { copy_audio_port0(*this, frames); }

CapsuleOut::CapsuleOut() {
    type_id = 299;
    is_poly = true;
    skips_idle_voices = true;
}

void CapsuleOut::process(int frames, float) { copy_audio_port0(*this, frames); }

CapsuleMidiIn::CapsuleMidiIn() {
    type_id = 322;
    is_poly = true;
    is_anchor = true;
}

void CapsuleMidiIn::process(int frames, float) { pass_midi_port0(*this, frames); }

CapsuleMidiOut::CapsuleMidiOut() {
    type_id = 323;
    is_poly = true;
    is_anchor = true;
}

void CapsuleMidiOut::process(int frames, float) { pass_midi_port0(*this, frames); }


}  // namespace tovra

TOVRA_DEFINE_CREATOR(CapsuleIn) { return new CapsuleIn(); }
TOVRA_DEFINE_CREATOR(CapsuleOut) { return new CapsuleOut(); }
TOVRA_DEFINE_CREATOR(CapsuleMidiIn) { return new CapsuleMidiIn(); }
TOVRA_DEFINE_CREATOR(CapsuleMidiOut) { return new CapsuleMidiOut(); }
