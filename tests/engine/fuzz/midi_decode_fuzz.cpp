// libFuzzer entry for the Standard MIDI File reader of the note sequencers:
// any bytes either decode or raise the reader's error, without reading past
// the buffer or allocating from a declared length.
#include <cstddef>
#include <cstdint>

#include "tools/generator_tovra_duderev/helpers/midi_notes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto notes = duderev::helpers::decode_midi(data, size);
        for (const auto& n : notes) {
            if (!(n.length_beats > 0.0) || n.pitch < 0 || n.pitch > 127 || n.channel < 0 || n.channel > 15) __builtin_trap();
        }
        (void)duderev::helpers::channel_note_counts(notes);
    } catch (const duderev::helpers::MidiFileError&) {
    }
    return 0;
}
