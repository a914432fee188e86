// The note record the note sequencers and the patch assistant exchange, and
// our own Standard MIDI File writer and reader for it. Velocity stays in 0..1
// inside the application; the 0..127 scale exists only in the file bytes.
// No Qt here, so the reader's fuzzer links this file alone.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace duderev::helpers {

inline constexpr int MIDI_PPQ = 480;
inline constexpr int MIDI_TEMPO_120BPM = 500000;

struct MidiNote {
    double start_beat = 0.0;    // quarter notes from the start of the pattern
    double length_beats = 0.0;  // quarter notes
    int pitch = 0;              // 0..127
    double velocity = 0.0;      // 0..1
    int channel = 0;            // 0..15

    bool operator==(const MidiNote& o) const {
        return start_beat == o.start_beat && length_beats == o.length_beats && pitch == o.pitch &&
               velocity == o.velocity && channel == o.channel;
    }
};

// Bytes that are not a readable Standard MIDI File.
class MidiFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A format-0 file at 480 ticks per quarter and 120 BPM holding the notes;
// the track ends at end_beat or at its last event, whichever is later.
std::vector<std::uint8_t> encode_midi(const std::vector<MidiNote>& notes, double end_beat);

// The notes of a format 0, 1 or 2 file in beats of the file's own division,
// sorted by start, then pitch. Throws MidiFileError for malformed bytes.
std::vector<MidiNote> decode_midi(const std::uint8_t* data, std::size_t size);
inline std::vector<MidiNote> decode_midi(const std::vector<std::uint8_t>& data) {
    return decode_midi(data.data(), data.size());
}

// (channel, count) for every channel that has notes, in order of first use.
std::vector<std::pair<int, int>> channel_note_counts(const std::vector<MidiNote>& notes);

}  // namespace duderev::helpers
